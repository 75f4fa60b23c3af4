// Files and folders the tool itself handles: its private working folder, the outputs it writes
// (replaced as a whole, or written into when they are FIFOs, devices or standard output), whole-
// file reads, and the engine folder found next to the executable. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nol::platform {
class TemporaryFile;
}

namespace nolcli {

namespace fs = std::filesystem;

// UTF-8 text to a path and back, the same on every platform (a std::string path is in the ANSI
// code page on Windows).
fs::path PathOf(const std::string &utf8);
std::string Utf8Of(const fs::path &path);

// The absolute form of `path`, "." and ".." steps removed, links not resolved.
std::string AbsolutePath(const std::string &path);

enum class PathKind { kMissing, kFile, kFolder, kOther, kUnknown };
// What is at `path`, links followed. kOther: a FIFO, device or socket.
PathKind KindOf(const std::string &path);

// Whether `a` and `b` name the same existing folder or file.
bool SameEntry(const std::string &a, const std::string &b);

// The reason of the platform layer's last error, in words.
std::string LastErrorText();

// A new folder only this user can enter, removed with everything in it when the object goes,
// and by the supervising process if the tool is killed first.
class PrivateFolder {
  public:
    PrivateFolder() = default;
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;

    // In `parent`, or the system's folder for temporary files when it is empty. False (with
    // `error` set) when the folder cannot be made.
    bool Create(const std::string &parent, const std::string &prefix, std::string *error);
    const std::string &path() const { return path_; }
    // Removes it now.
    void Remove();

  private:
    std::string path_;
    int registration_ = -1;
};

// A path that the tool removes unless Keep() is called: a destination folder it created.
class CreatedPath {
  public:
    CreatedPath() = default;
    ~CreatedPath();
    CreatedPath(const CreatedPath &) = delete;
    CreatedPath &operator=(const CreatedPath &) = delete;

    // Makes the folder `path`, which must not exist. False with `error` set.
    bool CreateFolder(const std::string &path, std::string *error);
    void Keep();

  private:
    std::string path_;
    int registration_ = -1;
};

// What the content of a file is, for the access a new file gets.
enum class Content {
    kEncrypted,  // pattern and difference files: the usual access (0666 less the umask)
    kDecrypted,  // plain pattern content: the owner alone
};

// An output of the tool. A regular file (or a name that is free) is replaced as a whole: the
// content goes to a new file in a private folder beside it and is renamed over it only at
// Commit(), so an existing file is left as it was until then. Through a symbolic link the link's
// target is replaced and the link stays. A FIFO, a terminal or a device is written into, and
// "-" (where allowed) is standard output.
class Output {
  public:
    Output() = default;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // `role` names the operand in messages ("DIFF"). False, with `error` naming the output and
    // the reason, when it cannot be written (a folder, a missing folder, a dangling link).
    bool Prepare(const std::string &target, const std::string &role, bool allowStdout,
                 Content content, std::string *error);

    // For a writer that creates the file itself (the library's build): a free path whose file
    // name is the target's, in a private staging folder.
    bool Stage(std::string *stagedPath, std::string *error);

    // Writes `bytes` as the whole content and puts it in place.
    bool WriteAndCommit(const std::vector<uint8_t> &bytes, std::string *error);
    // Puts the file written at the staged path in place.
    bool CommitStaged(std::string *error);

    // The file that is replaced (the link's target for a link), or the stream written into.
    const std::string &finalPath() const { return final_; }
    bool toStream() const { return stream_; }

  private:
    bool Replace(nol::platform::TemporaryFile &staged, std::string *error);
    bool CopyToStream(const std::string &staged, std::string *error);
    bool WriteToStream(const uint8_t *data, size_t size, std::string *error);

    std::string shown_;  // the operand as the user gave it
    std::string role_;
    std::string final_;
    Content content_ = Content::kEncrypted;
    bool stream_ = false;
    bool stdout_ = false;
    PrivateFolder staging_;
    std::string stagedPath_;
};

// The whole content of a regular file (or of standard input for "-") of fewer than `limit`
// bytes. `missing` is set when the file does not exist.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string &path, uint64_t limit,
                                                  bool *missing, std::string *error);

// The folder of the running executable; empty if unknown.
std::string ExecutableFolder();

// The engine folder the tool uses without --engine: the one installed with it
// (<executable folder>/<relative engine folder>), else the build tree's; empty when neither
// holds the engine. `looked` receives the places tried.
std::string DefaultEngineFolder(std::vector<std::string> *looked);

}  // namespace nolcli
