/*
 * Turns UTF-8 path strings into file operations and puts finished output in its place. An Output
 * first goes through Prepare, which settles whether the target is a stream or a replaceable file;
 * then comes either WriteAndCommit, or Stage followed by CommitStaged when another writer creates
 * the file. For a file both routes end in Replace, which moves the staged file onto final_; for a
 * stream both end in WriteToStream. PrivateFolder and CreatedPath each pair a path_ with a removal
 * registration and give up both together. Failures come back as false or an empty result, mostly
 * with a message in `error`.
 */
#include "tools/nolpatch/file_system.h"

#include <new>
#include <system_error>

#include "platform/console.h"
#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/temporary_file.h"
#include "platform/tool_files.h"
#include "platform/work_process.h"
#include "tools/nolpatch/text_codec.h"

#ifndef NOLPATCH_ENGINE_RELATIVE_DIR
// Relative to the folder of the executable, not to the current folder.
#define NOLPATCH_ENGINE_RELATIVE_DIR "../lib/nolpatch/engine"
#endif
#ifndef NOLPATCH_BUILD_ENGINE_DIR
#define NOLPATCH_BUILD_ENGINE_DIR ""
#endif

namespace nolcli {
namespace {

namespace platform = nol::platform;

constexpr const char *kStagingPrefix = ".nol-";

String Wide(const std::string &path) {
    return platform::Utf8ToUtf16Lenient(path);
}

std::string Quoted(const std::string &path) {
    return "'" + path + "'";
}

// The folder part of `path`, "." when it has none.
std::string FolderOf(const std::string &path) {
    // For "a.dif" parent_path() is empty, and an empty parent would make PrivateFolder::Create use
    // the temporary folder; "." keeps the staging folder beside the target.
    const fs::path folder = PathOf(path).parent_path();
    return folder.empty() ? std::string(1, '.') : Utf8Of(folder);
}

// Both libraries must be there as regular files, so a folder with only one of them is passed over.
bool HoldsEngine(const std::string &folder) {
    return KindOf(Utf8Of(PathOf(folder) / "pbld64.dll")) == PathKind::kFile &&
           KindOf(Utf8Of(PathOf(folder) / "patchw64.dll")) == PathKind::kFile;
}

}  // namespace

fs::path PathOf(const std::string &utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const fs::path &path) {
    // u8string() gives char8_t text, which does not convert to std::string by itself; the bytes
    // are copied unchanged.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string AbsolutePath(const std::string &path) {
    std::error_code ec;
    // A file system error does not throw: the path then comes back as it was given, so the result
    // may still be relative. The clean-up is purely textual: "/work/link/../out" becomes
    // "/work/out" wherever link leads.
    const fs::path absolute = fs::absolute(PathOf(path), ec);
    return ec ? path : Utf8Of(absolute.lexically_normal());
}

PathKind KindOf(const std::string &path) {
    std::error_code ec;
    const fs::file_status status = fs::status(PathOf(path), ec);
    // Tested before ec, because status() may set ec for a missing path too, and that has to count
    // as kMissing rather than kUnknown.
    if (status.type() == fs::file_type::not_found) return PathKind::kMissing;
    if (ec) return PathKind::kUnknown;
    if (fs::is_regular_file(status)) return PathKind::kFile;
    if (fs::is_directory(status)) return PathKind::kFolder;
    return PathKind::kOther;
}

bool SameEntry(const std::string &a, const std::string &b) {
    std::error_code ec;
    // Compares the entries themselves, so a link matches its target and different spellings match;
    // a missing path gives false.
    return fs::equivalent(PathOf(a), PathOf(b), ec) && !ec;
}

// Reads the last error at the moment of the call, so use it before another platform call can
// change that error.
std::string LastErrorText() {
    return platform::SystemErrorText(platform::LastError());
}

// ---- PrivateFolder ---------------------------------------------------------------------------

PrivateFolder::~PrivateFolder() {
    Remove();
}

// Call it while the object holds no folder, since path_ and registration_ are overwritten. On
// failure path_ is left alone, so the destructor of a fresh object has nothing to remove.
bool PrivateFolder::Create(const std::string &parent, const std::string &prefix,
                           std::string *error) {
    std::string path;
    // Lives until the function returns, so its scope spans the gap between making the folder and
    // registering it.
    const platform::PathCreation creating;
    if (!platform::CreatePrivateFolder(parent, prefix, &path, error)) return false;
    // Registered by its absolute name: the supervisor removes it whatever the current folder.
    path_ = AbsolutePath(path);
    registration_ = platform::RegisterRemoval(path_);
    return true;
}

void PrivateFolder::Remove() {
    // An empty path_ means that nothing is owned, so the destructor may follow an explicit call.
    if (path_.empty()) return;
    platform::RemoveTree(path_);
    // Cancelled after the tree is removed, not before: if the tool dies in the middle, the folder
    // is still registered.
    platform::CancelRemoval(registration_);
    path_.clear();
    registration_ = -1;
}

// ---- CreatedPath -----------------------------------------------------------------------------

CreatedPath::~CreatedPath() {
    // path_ is set only after CreateFolder has really made the folder, and Keep() empties it, so a
    // folder that was there beforehand is not removed.
    if (path_.empty()) return;
    platform::RemoveTree(path_);
    platform::CancelRemoval(registration_);
}

bool CreatedPath::CreateFolder(const std::string &path, std::string *error) {
    std::error_code ec;
    const platform::PathCreation creating;
    // create_directory returns false without an error when the folder already exists, hence the
    // two wordings below. It makes the last step only, so the parent must exist.
    if (!fs::create_directory(PathOf(path), ec)) {
        *error = Quoted(path) + ": cannot create the folder: " +
                 (ec ? ec.message() : std::string("something is already there"));
        return false;
    }
    path_ = AbsolutePath(path);
    registration_ = platform::RegisterRemoval(path_);
    return true;
}

// Call it once the folder is to stay: the registration and the destructor's claim are dropped
// together.
void CreatedPath::Keep() {
    platform::CancelRemoval(registration_);
    path_.clear();
    registration_ = -1;
}

// ---- Output ----------------------------------------------------------------------------------

Output::~Output() = default;  // the staging folder goes with whatever is left in it

// Examines the target and records the decision in stream_, stdout_ and final_; nothing is created
// or opened here, so a bad operand fails before any work is done. Call it once, before the other
// methods, which rely on these fields.
bool Output::Prepare(const std::string &target, const std::string &role, bool allowStdout,
                     Content content, std::string *error) {
    shown_ = target;
    role_ = role;
    content_ = content;
    const std::string name = role + " " + Quoted(target);
    if (target == "-") {
        if (!allowStdout) {
            *error = name + ": standard output cannot take it; name a file";
            return false;
        }
        // Standard output is one kind of stream, so a test of stream_ alone covers it too.
        stream_ = stdout_ = true;
        final_ = target;
        return true;
    }
    std::error_code ec;
    const fs::path path = PathOf(target);
    // /dev/stdout, /dev/fd/N and the like name descriptors and devices: written into, never
    // replaced, whatever they lead to (a file opened for appending must stay so).
    const std::string absolute = AbsolutePath(target);
    // The normalised absolute name is tested, so "/tmp/../dev/fd/3" is caught as well. This has to
    // come before the link is resolved, which would lead to the file behind the descriptor.
    if (absolute.rfind("/dev/", 0) == 0 || absolute.rfind("/proc/", 0) == 0) {
        stream_ = true;
        final_ = target;
        return true;
    }
    fs::path resolved = path;
    // symlink_status looks at the link itself, where status would follow it. A name that is still
    // free is no link and keeps its path.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        // Through a link the target is replaced, so that the link itself stays.
        resolved = fs::canonical(path, ec);
        if (ec) {
            *error = name + " is a symbolic link to " + Quoted(Utf8Of(fs::read_symlink(path, ec))) +
                     ", which does not exist; name the file itself";
            return false;
        }
    }
    final_ = Utf8Of(resolved);
    switch (KindOf(final_)) {
        case PathKind::kFolder:
            *error = name + " is a folder; name the file to write";
            return false;
        case PathKind::kOther:
            stream_ = true;
            final_ = target;  // opened through the link, as /dev/stdout must be
            return true;
        case PathKind::kUnknown:
            *error = name + ": cannot be examined";
            return false;
        case PathKind::kMissing:
        case PathKind::kFile:
            break;
    }
    const std::string folder = FolderOf(Utf8Of(resolved));
    // The folder is not created here; finding it missing now spares the caller a failure after the
    // content has been computed.
    if (KindOf(folder) != PathKind::kFolder) {
        *error = name + ": no such folder " + Quoted(folder);
        return false;
    }
    return true;
}

// The path handed out is still free: the writer creates the file there and CommitStaged takes it
// from there. Staging beside the target keeps both on the same file system, as a plain rename
// needs.
bool Output::Stage(std::string *stagedPath, std::string *error) {
    // A stream's staging folder is among the temporary files: nothing to rename beside it.
    const std::string parent = stream_ ? std::string() : FolderOf(final_);
    if (!staging_.Create(parent, kStagingPrefix, error)) return false;
    const std::string fileName = stream_ ? "output" : Utf8Of(PathOf(final_).filename());
    // For "/data/a.dif" this is "a.dif" in a new folder under "/data"; for a stream it is "output"
    // in a new folder under the temporary one.
    stagedPath_ = Utf8Of(PathOf(staging_.path()) / PathOf(fileName));
    *stagedPath = stagedPath_;
    return true;
}

bool Output::WriteAndCommit(const std::vector<uint8_t> &bytes, std::string *error) {
    if (stream_) return WriteToStream(bytes.data(), bytes.size(), error);
    std::string staged;
    if (!Stage(&staged, error)) return false;
    // The access is chosen when the file is created, before the first byte is written, so
    // decrypted content does not start out with the usual access.
    const auto kind = content_ == Content::kDecrypted ? platform::FileContent::kPrivate
                                                      : platform::FileContent::kShared;
    platform::TemporaryFile file;
    if (!file.Create(Wide(staged), kind)) {
        *error = "cannot create " + Quoted(staged) + ": " + LastErrorText();
        return false;
    }
    // The content is flushed to disk before Replace renames the file, so the final name does not
    // point to data that is still on its way.
    if (!file.Write(bytes) || !file.Finish(platform::TemporaryFile::Flush::kToDisk)) {
        // Noted before the messages are built, since later calls may change the last error.
        const bool full = platform::LastError() == platform::kErrorDiskFull;
        *error = "cannot write " + Quoted(staged) + ": " + LastErrorText();
        if (full) {
            *error += "; it needs " + Grouped(bytes.size()) + " bytes";
            if (const auto free = platform::FreeDiskSpace(FolderOf(staged))) {
                *error += ", " + Grouped(*free) + " are free";
            }
        }
        return false;
    }
    return Replace(file, error);
}

// Needs a successful Stage and a writer that has finished with the file.
bool Output::CommitStaged(std::string *error) {
    if (stream_) return CopyToStream(stagedPath_, error);
    platform::TemporaryFile file;
    file.Adopt(Wide(stagedPath_));
    return Replace(file, error);
}

bool Output::Replace(platform::TemporaryFile &staged, std::string *error) {
    const String to = Wide(final_);
    // A replaced file keeps its access and owner; a new one keeps what it was created with.
    if (KindOf(final_) == PathKind::kFile) {
        // Done before the move, so that the final name does not show the staging access even for a
        // moment.
        platform::CopyFileAccess(to.c_str(), staged.Path().c_str());
    }
    if (!staged.MoveTo(to)) {
        *error = "cannot put " + role_ + " in place as " + Quoted(final_) + ": " + LastErrorText();
        return false;
    }
    // The rename changes the folder's entries, which are flushed apart from the file's content.
    platform::FlushFolder(Wide(FolderOf(final_)).c_str());
    staging_.Remove();
    return true;
}

bool Output::CopyToStream(const std::string &staged, std::string *error) {
    bool missing = false;
    // The limit is 2 to the power 40, or 1,099,511,627,776 bytes. The staged file is held in
    // memory as a whole before anything goes to the stream, so a failed read sends nothing.
    const auto bytes = ReadWholeFile(staged, uint64_t{1} << 40, &missing, error);
    if (!bytes) return false;
    const bool written = WriteToStream(bytes->data(), bytes->size(), error);
    staging_.Remove();
    return written;
}

bool Output::WriteToStream(const uint8_t *data, size_t size, std::string *error) {
    const std::string name = role_ + " " + Quoted(shown_);
    if (stdout_) {
        // Only encrypted content is kept off a terminal; plain content may be shown there.
        if (content_ == Content::kEncrypted &&
            platform::IsTerminal(platform::StandardStream::kOutput)) {
            *error = name + ": standard output is a terminal; redirect it to a file";
            return false;
        }
        // In text mode Windows would write each 0x0A byte as 0x0D 0x0A and so change binary
        // content.
        platform::SetBinaryMode(platform::StandardStream::kOutput);
        // fwrite may do no more than fill the buffer, so a full disk can show up only at fflush.
        // An empty vector may have a null data(), which the size test keeps away from fwrite.
        if ((size > 0 && std::fwrite(data, 1, size, stdout) != size) || std::fflush(stdout) != 0) {
            *error = name + ": cannot write standard output";
            return false;
        }
        return true;
    }
    std::FILE *file = platform::OpenExistingForWriting(final_, error);
    if (file == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    // fclose stands first so that the file is closed after a failed write too; a failure while
    // closing counts as a failed write.
    if (std::fclose(file) != 0 || !written) {
        *error = name + ": cannot write into it";
        return false;
    }
    return true;
}

// ---- Reading ---------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string &path, uint64_t limit,
                                                  bool *missing, std::string *error) {
    *missing = false;
    // `limit` is exclusive and must be at least 1: with 1024 the largest size accepted, and the
    // one shown, is 1023.
    const std::string tooLarge =
        Quoted(path) + " is too large (the limit is " + std::to_string(limit - 1) + " bytes)";
    std::vector<uint8_t> bytes;
    if (path == "-") {
        // A stream has no size to measure: it is read to its end.
        platform::SetBinaryMode(platform::StandardStream::kInput);
        uint8_t chunk[1 << 16];
        for (;;) {
            const size_t n = std::fread(chunk, 1, sizeof chunk, stdin);
            if (n == 0) break;
            // With a limit of 100000 and 65536 bytes already read, 34463 more are accepted and
            // 34464 are refused.
            if (bytes.size() + n >= limit) {
                *error = tooLarge;
                return std::nullopt;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        // fread returns 0 at the end and on an error alike; only ferror tells them apart.
        if (std::ferror(stdin)) {
            *error = "cannot read " + Quoted(path);
            return std::nullopt;
        }
        return bytes;
    }
    switch (KindOf(path)) {
        case PathKind::kMissing:
            *missing = true;
            *error = Quoted(path) + ": no such file";
            return std::nullopt;
        case PathKind::kFolder:
            *error = Quoted(path) + " is a folder, not a regular file";
            return std::nullopt;
        case PathKind::kOther:
            *error = Quoted(path) + " is not a regular file";
            return std::nullopt;
        // kFile and kUnknown come here; for the latter the read itself decides.
        default:
            break;
    }
    using platform::ReadStatus;
    const ReadStatus status = platform::ReadWholeFile(Wide(path).c_str(), limit - 1, &bytes);
    if (status == ReadStatus::kOk) return bytes;
    // Thrown rather than reported, just as the growing vector does when standard input is read.
    if (status == ReadStatus::kOutOfMemory) throw std::bad_alloc();
    *missing = status == ReadStatus::kMissing;
    if (*missing) {
        *error = Quoted(path) + ": no such file";  // gone since it was looked at
    } else if (status == ReadStatus::kOpenFailed) {
        *error = "cannot open " + Quoted(path) + ": " + LastErrorText();
    } else {
        *error = status == ReadStatus::kTooLarge ? tooLarge : "cannot read " + Quoted(path);
    }
    return std::nullopt;
}

// ---- Engine folder ---------------------------------------------------------------------------

std::string ExecutableFolder() {
    const std::string self = platform::ExecutablePath();
    return self.empty() ? std::string() : Utf8Of(PathOf(self).parent_path());
}

std::string DefaultEngineFolder(std::vector<std::string> *looked) {
    std::vector<std::string> candidates;
    const std::string exeFolder = ExecutableFolder();
    if (!exeFolder.empty()) {
        // With the default relative folder, "/opt/nol/bin" gives "/opt/nol/lib/nolpatch/engine".
        candidates.push_back(
            Utf8Of((PathOf(exeFolder) / NOLPATCH_ENGINE_RELATIVE_DIR).lexically_normal()));
    }
    if (*NOLPATCH_BUILD_ENGINE_DIR != '\0') candidates.emplace_back(NOLPATCH_BUILD_ENGINE_DIR);
    for (const auto &candidate : candidates) {
        // Noted before the test, so that the list also holds the places that failed.
        looked->push_back(candidate);
        if (HoldsEngine(candidate)) return candidate;
    }
    return {};
}

}  // namespace nolcli
