// Files and folders the tool itself makes: the private working folder, output files written
// atomically, whole-file reads, and the engine folder found next to the executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nolcli {

namespace fs = std::filesystem;

// A new folder only this user can enter (mkdtemp, mode 0700) under $TMPDIR or /tmp, removed
// with everything in it when the object goes.
class PrivateTempFolder {
  public:
    PrivateTempFolder() = default;
    ~PrivateTempFolder();
    PrivateTempFolder(const PrivateTempFolder &) = delete;
    PrivateTempFolder &operator=(const PrivateTempFolder &) = delete;

    // False (with `error` set) when the folder cannot be made.
    bool Create(std::string *error);
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

// An output file that appears complete or not at all: the content goes to a new file beside
// the target (".nolpatch-XXXXXX.tmp" in the same folder, so the rename stays on one file
// system) and is renamed over the target by Commit(). Without a Commit the temporary file is
// removed, and an existing target is left as it was.
class AtomicOutput {
  public:
    AtomicOutput() = default;
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput &) = delete;
    AtomicOutput &operator=(const AtomicOutput &) = delete;

    // Creates the temporary file for `target`. False with `error` set when the target is a
    // folder or its folder does not exist or cannot be written.
    bool Create(const fs::path &target, std::string *error);
    // The temporary file, for a writer that opens it by name.
    const fs::path &temporaryPath() const { return temporary_; }
    // Writes all of `bytes` into the temporary file, replacing what it holds.
    bool Write(const std::vector<uint8_t> &bytes, std::string *error);
    // Gives the file the usual permissions (0666 less the umask), flushes it to disk and
    // renames it over the target.
    bool Commit(std::string *error);

  private:
    fs::path target_;
    fs::path temporary_;
    bool committed_ = false;
};

// The whole content of a regular file of fewer than `limit` bytes. `missing` is set when the
// file does not exist.
std::optional<std::vector<uint8_t>> ReadWholeFile(const fs::path &path, uint64_t limit,
                                                  bool *missing, std::string *error);

// The folder of the running executable (from /proc/self/exe); empty if unknown.
fs::path ExecutableFolder();

// The engine folder the tool uses without --engine: the one installed with it
// (<executable folder>/<relative engine folder>), else the build tree's; empty when neither
// holds the engine. `looked` receives the places tried.
fs::path DefaultEngineFolder(std::vector<fs::path> *looked);

}  // namespace nolcli
