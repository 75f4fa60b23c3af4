// Whole-file reads and the parts of a path, over the platform layer's UTF-16 file calls. A file
// is written under a temporary name and renamed into place by platform/temporary_file.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/format/difference_file.h"
#include "platform/platform.h"

namespace nol::diff {

enum class ReadStatus {
    kOk,
    kMissing,      // no such file (or its folder does not exist)
    kFailed,       // it exists but cannot be opened, measured or read, or is a folder
    kTooLarge,     // larger than the caller's limit
    kOutOfMemory,  // its bytes do not fit in memory
};

// Finds the size of the file at `path` without opening it for reading; kMissing when it (or its
// folder) does not exist.
ReadStatus MeasureFile(const String &path, uint64_t *size);

// An input file opened for reading from its start, with its size measured before the first read.
class InputFile {
  public:
    ReadStatus Open(const String &path);
    uint64_t Size() const { return size_; }
    // Reads exactly out.size() bytes.
    bool Read(std::span<uint8_t> out);
    // True when the file holds no byte after those read.
    bool AtEnd();

  private:
    platform::UniqueFile file_;
    uint64_t size_ = 0;
};

// Reads a whole file of at most `limit` bytes into `out` (platform::ReadWholeFile), with the
// engine's reasons.
ReadStatus ReadWholeFile(const String &path, uint64_t limit, std::vector<uint8_t> *out);

// The name part of a path: what follows its last '\', '/' or ':'.
String NamePart(StringView path);
// The folder part of a path with its trailing separator, empty when there is none.
String FolderPart(StringView path);
// `folder` and `name` with one '\' between them (none when the folder is empty).
String JoinPath(StringView folder, StringView name);

}  // namespace nol::diff
