// The few file operations of the channel component, on UTF-8 paths, through the platform layer:
// reading a small file whole, and writing one so that it is replaced as a whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace nol::channel {

// The folder part of a UTF-8 path ("." when it has none); '/' and, on every platform, '\' end a
// folder, as the library's path rules have it.
std::string FolderOf(const std::string &path);

// The bytes of the regular file at `path`, at most `limit` of them. Null with `error` set;
// `missing` (may be null) tells a file that is not there from one that cannot be read.
std::optional<std::vector<uint8_t>> ReadSmallFile(const std::string &path, uint64_t limit,
                                                  std::string *error, bool *missing = nullptr);

// Writes `bytes` to a new file beside `path`, flushed to disk, and renames it over `path`, so that
// a reader (and a power cut) finds the old content or the new one. False with `error` set; then
// `path` is as it was.
bool ReplaceWhole(const std::string &path, std::span<const uint8_t> bytes,
                  platform::FileContent content, std::string *error);

// Writes `bytes` into a new file at `path`, created exclusively (never over anything, never
// through a link), flushed to disk. False with `error` set and nothing left at `path`.
bool CreateWhole(const std::string &path, std::span<const uint8_t> bytes,
                 platform::FileContent content, std::string *error);

// The reason of the platform layer's last error, in words.
std::string LastErrorText();

}  // namespace nol::channel
