// A file written under a temporary name and renamed over its target only when it is complete:
// the one way the engine and the tools put a new file in place, so that a failed or cut write
// never leaves a partial file where a good one was. Until it is moved into place it is deleted on
// every way out.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform.h"

namespace nol::platform {

// A temporary name in `folder` ("~nol" + process id + "_" + counter + ".tmp", the counter in
// hexadecimal), unique within the machine for the life of this process.
String TemporaryPathIn(std::basic_string_view<NolChar> folder);
// How many fresh names a temporary file tries before it gives up.
inline constexpr int kTemporaryNameAttempts = 16;

class TemporaryFile {
  public:
    TemporaryFile() = default;
    ~TemporaryFile() { Discard(); }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    // Creates `path` new (never through a link, never over an existing file) for writing.
    bool Create(String path, FileContent content = FileContent::kShared);
    // Creates a file of a fresh temporary name in `folder`; a clash with anything already there
    // picks another name, and nothing found there is touched.
    bool CreateIn(std::basic_string_view<NolChar> folder,
                  FileContent content = FileContent::kShared);
    // The same, with `size` bytes mapped for writing (owner-only, as MappedFile creates them).
    bool CreateMappedIn(std::basic_string_view<NolChar> folder, uint64_t size);
    // Takes over a complete file that another writer created new at `path`.
    void Adopt(String path);

    // Appends to a file created for writing.
    bool Write(std::span<const uint8_t> bytes);
    // The view of a mapped file.
    std::span<uint8_t> MappedBytes() { return {mapped_.writableData(), mapped_.size()}; }

    enum class Flush {
        kBuffers,  // what was written reaches the file
        kToDisk,   // and the disk (FlushFile), for a file that must survive a power cut
    };
    // Closes the file; false when anything written did not reach it.
    bool Finish(Flush flush = Flush::kBuffers);

    enum class Replace {
        kExisting,  // ReplaceFile: over whatever file is at the target
        kNever,     // MoveFile: only where nothing is
    };
    // Renames the finished file to `target`; on success this object no longer owns it.
    bool MoveTo(const String &target, Replace replace = Replace::kExisting);
    // Closes and deletes the file, if there is one.
    void Discard();

    bool Exists() const { return !path_.empty(); }
    const String &Path() const { return path_; }

  private:
    UniqueFile file_;
    MappedFile mapped_;
    bool mappedOpen_ = false;
    String path_;
};

}  // namespace nol::platform
