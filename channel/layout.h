// Where a channel keeps its files (INDEX.md, "The channel index"): the index and its signature at
// the top, the kept releases under releases/, the difference files under updates/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nol::channel {

inline constexpr char kIndexName[] = "index.json";
inline constexpr char kSignatureName[] = "index.json.minisig";
inline constexpr char kReleasesFolder[] = "releases";
inline constexpr char kUpdatesFolder[] = "updates";

// The largest signature file a host fetches (minisign's own limit is far below).
inline constexpr uint64_t kMaxSignatureFetch = 8192;

// "releases/<serial>-<digest>": the folder of a release that index `serial` first named latest.
std::string ReleaseFolder(uint64_t serial, std::string_view digest);
// "updates/from-<from>-to-<to>.diff"
std::string UpdatePath(std::string_view from, std::string_view to);

// The serial and digest of a release folder's name ("<serial>-<digest>"); null for any other.
struct ReleaseName {
    uint64_t serial = 0;
    std::string digest;
};
std::optional<ReleaseName> ParseReleaseName(std::string_view name);

}  // namespace nol::channel
