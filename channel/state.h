// What a host remembers of the channels it follows: the highest serial of a verified index seen
// from each, so that an older index (a mirror replaying one, or a downgrade) is refused. A small
// JSON file, replaced as a whole on every change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace nol::channel {

inline constexpr uint64_t kMaxStateBytes = 64 * 1024;
inline constexpr size_t kMaxStateChannels = 256;

struct HostState {
    std::map<std::string, uint64_t> serials;  // channel name -> highest serial seen
};

// The state in the file at `path`; an empty state when there is no file. Null with `error` when
// the file cannot be read or is not a state file (it is never overwritten then).
std::optional<HostState> ReadHostState(const std::string &path, std::string *error);

// Writes `state` to `path` as a whole (a new file renamed over the old one).
bool WriteHostState(const std::string &path, const HostState &state, std::string *error);

}  // namespace nol::channel
