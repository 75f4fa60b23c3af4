// The index of a channel: which release is the latest, which difference files lead into it and
// where the latest release lies whole. JSON, described with an example in INDEX.md. The index is
// read only after its signature was verified (signature.h), and still parsed as outside input:
// bounded in size, depth and counts, every member of the expected type, every path one that stays
// inside the channel folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/digests.h"

namespace nol::channel {

inline constexpr int kIndexFormat = 1;

// Limits of what a reader accepts (a writer refuses to go past them, too).
inline constexpr size_t kMaxIndexBytes = size_t{4} << 20;
inline constexpr size_t kMaxIndexDepth = 6;
inline constexpr size_t kMaxUpdates = 4096;
inline constexpr size_t kMaxReleaseFiles = 4096;
inline constexpr size_t kMaxChannelNameBytes = 64;
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr size_t kMaxChannelPathBytes = 1024;
inline constexpr uint64_t kMaxFileBytes = uint64_t{1} << 40;
inline constexpr uint64_t kMaxSerial = (uint64_t{1} << 53) - 1;  // exact in every JSON reader

struct ReleaseFile {
    std::string name;  // the pattern file's name in the set (one step, UTF-8)
    uint64_t size = 0;
    Sha256 sha256{};
};

struct Release {
    // The set's digest as NolGetHash gives it, in hexadecimal: 32 digits, fewer when the digest
    // has a zero byte (the library's digest text ends there).
    std::string digest;
    std::vector<ReleaseFile> files;
};

// One difference file of the channel.
struct UpdateEntry {
    std::string from;  // digest of the release it applies to
    std::string to;    // digest of the release it gives
    std::string path;  // channel-relative
    uint64_t size = 0;
    Sha256 sha256{};
};

// The latest release whole: each file at `path` + "/" + its name.
struct WholeRelease {
    std::string path;
    std::vector<ReleaseFile> files;
};

struct ChannelIndex {
    int format = kIndexFormat;
    std::string channel;
    uint64_t serial = 0;
    int64_t published = 0;  // seconds since 1970-01-01 UTC
    int64_t expires = 0;
    Release latest;
    std::vector<UpdateEntry> updates;
    std::optional<WholeRelease> whole;
};

// The index in `bytes`, or null with `error` saying what is wrong (one line).
std::optional<ChannelIndex> ParseIndex(std::span<const uint8_t> bytes, std::string *error);

// The index as JSON text (members in a fixed order, two-space indentation, a final line break).
// Null with `error` when the index breaks one of the reader's rules, so that nothing is published
// that a host would refuse.
std::optional<std::string> FormatIndex(const ChannelIndex &index, std::string *error);

// The entry into the latest release from a set of digest `digest`; null when there is none.
const UpdateEntry *UpdateFrom(const ChannelIndex &index, std::string_view digest);

// ---- Names and values --------------------------------------------------------------------

// 1..64 characters of A-Z a-z 0-9 . _ -, starting with a letter or digit: safe in a trusted
// comment, a file name and a log line.
bool IsChannelName(std::string_view name);

// A channel-relative path: '/'-separated steps, none empty, "." or ".." or ending in a dot or a
// blank, no '\', ':' or control character, not starting with '/', at most 1024 bytes: it cannot
// leave the channel folder.
bool IsChannelPath(std::string_view path);

// A pattern file's name as a set holds it: one step that every supported system can create (no
// separator, no ':', no control character or * ? " < > |, not "." or "..", no trailing dot or
// blank, no device name such as NUL or COM1), not one of the names the library reserves
// ("~nol_..."), valid UTF-8, at most 255 bytes.
bool IsSetFileName(std::string_view name);

// A digest text as NolGetHash gives it: an even number of lower-case hexadecimal digits, at most
// 32.
bool IsDigestText(std::string_view digest);

// "2025-06-08T10:00:00Z" for seconds since 1970 UTC, and back (that form only).
std::string FormatTime(int64_t seconds);
std::optional<int64_t> ParseTime(std::string_view text);

}  // namespace nol::channel
