// Whole-file reads and the write-then-rename of a finished file, over the platform layer's
// UTF-16 file calls. A file being written lives under a temporary name in its target's folder
// and is deleted on every way out unless it was moved into place.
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
ReadStatus MeasureFile(const Text &path, uint64_t *size);

// An input file opened for reading from its start, with its size measured before the first read.
class InputFile {
  public:
    ReadStatus Open(const Text &path);
    uint64_t Size() const { return size_; }
    // Reads exactly out.size() bytes.
    bool Read(std::span<uint8_t> out);
    // True when the file holds no byte after those read.
    bool AtEnd();

  private:
    platform::UniqueFile file_;
    uint64_t size_ = 0;
};

// Reads a whole file of at most `limit` bytes into `out`.
ReadStatus ReadWholeFile(const Text &path, uint64_t limit, std::vector<uint8_t> *out);

// The name part of a path: what follows its last '\', '/' or ':'.
Text NamePart(TextView path);
// The folder part of a path with its trailing separator, empty when there is none.
Text FolderPart(TextView path);
// `folder` and `name` with one '\' between them (none when the folder is empty).
Text JoinPath(TextView folder, TextView name);
// A temporary name in `folder`, unique within the machine for the life of this process.
Text TemporaryPathIn(TextView folder);
// How many fresh names a temporary file tries before it gives up.
inline constexpr int kTemporaryNameAttempts = 16;

class TemporaryFile {
  public:
    TemporaryFile() = default;
    ~TemporaryFile() { Discard(); }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    // Creates `path` new (never through a link, never over an existing file).
    bool Create(Text path);
    // Creates a file of a fresh temporary name in `folder`.
    bool CreateIn(TextView folder);
    bool Write(std::span<const uint8_t> bytes);
    // Flushes and closes; false when any write did not reach the file.
    bool Finish();
    // Renames the finished file over `target`; on success this object no longer owns it.
    bool MoveTo(const Text &target);
    // Closes and deletes the file, if there is one.
    void Discard();
    bool Exists() const { return !path_.empty(); }
    const Text &Path() const { return path_; }

  private:
    platform::UniqueFile file_;
    Text path_;
};

}  // namespace nol::diff
