/*
 * Converts UTF-8 paths for the platform layer and turns its results into a value or a sentence in
 * `error`. Each operation converts its path first, so a malformed one fails before the disk is
 * touched. The two writers differ in approach: ReplaceWhole prepares a temporary file and moves it
 * into place, while CreateWhole writes under the final name and deletes the file if a step fails.
 */
#include "channel/files.h"

#include "platform/temporary_file.h"
#include "platform/utf.h"

namespace nol::channel {
namespace {

std::optional<String> Wide(const std::string &path, std::string *error) {
    auto wide = platform::Utf8ToUtf16(path);
    if (!wide) *error = "'" + path + "' is not valid UTF-8";
    return wide;
}

}  // namespace

// Depends on the platform's last error, so it has to be called right after the failing operation,
// before another call replaces that value.
std::string LastErrorText() {
    switch (platform::LastError()) {
        case platform::kErrorFileNotFound:
        case platform::kErrorPathNotFound:
            return "no such file or folder";
        case platform::kErrorAccessDenied:
            return "permission denied";
        case platform::kErrorFileExists:
        case platform::kErrorAlreadyExists:
            return "something is already there";
        case platform::kErrorDiskFull:
            return "the disk is full";
        case platform::kErrorNotEnoughMemory:
            return "out of memory";
        default:
            return "error " + std::to_string(platform::LastError());
    }
}

std::string FolderOf(const std::string &path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    // For a path such as "/index.json" the folder is the root itself; cutting before the slash
    // would give an empty name.
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::optional<std::vector<uint8_t>> ReadSmallFile(const std::string &path, uint64_t limit,
                                                  std::string *error, bool *missing) {
    // Set before the first possible return, so a caller never reads a stale value.
    if (missing != nullptr) *missing = false;
    const auto wide = Wide(path, error);
    if (!wide) return std::nullopt;
    std::vector<uint8_t> bytes;
    switch (platform::ReadWholeFile(wide->c_str(), limit, &bytes)) {
        case platform::ReadStatus::kOk:
            return bytes;
        case platform::ReadStatus::kMissing:
            if (missing != nullptr) *missing = true;
            *error = "'" + path + "': no such file";
            break;
        case platform::ReadStatus::kTooLarge:
            *error = "'" + path + "': larger than the " + std::to_string(limit) +
                     " bytes such a file may have";
            break;
        case platform::ReadStatus::kOutOfMemory:
            *error = "'" + path + "': out of memory";
            break;
        default:
            *error = "'" + path + "': cannot be read (" + LastErrorText() + ")";
            break;
    }
    return std::nullopt;
}

bool ReplaceWhole(const std::string &path, std::span<const uint8_t> bytes,
                  platform::FileContent content, std::string *error) {
    const auto wide = Wide(path, error);
    // The folder is converted only if the path was, so testing `folder` alone covers both and
    // `error` keeps the first message.
    const auto folder = wide ? Wide(FolderOf(path), error) : std::nullopt;
    if (!folder) return false;
    platform::TemporaryFile staged;
    // The order matters: the content is complete and flushed before the move makes it visible
    // under `path`. The first step to fail skips the rest, so a half-written file is not moved.
    if (!staged.CreateIn(*folder, content) || !staged.Write(bytes) ||
        !staged.Finish(platform::TemporaryFile::Flush::kToDisk) ||
        !staged.MoveTo(*wide, platform::TemporaryFile::Replace::kExisting)) {
        *error = "cannot write '" + path + "' (" + LastErrorText() + ")";
        return false;
    }
    // Flushing the file does not cover its new directory entry, so the folder is flushed as well
    // for the rename to last through a power cut.
    platform::FlushFolder(folder->c_str());
    return true;
}

bool CreateWhole(const std::string &path, std::span<const uint8_t> bytes,
                 platform::FileContent content, std::string *error) {
    const auto wide = Wide(path, error);
    if (!wide) return false;
    std::FILE *file = platform::CreateNewFile(wide->c_str(), content);
    if (file == nullptr) {
        *error = "cannot create '" + path + "' (" + LastErrorText() + ")";
        return false;
    }
    // An empty span may have a null data(), so the write is skipped and an empty file results.
    const bool written = (bytes.empty() || platform::WriteFile(file, bytes.data(), bytes.size())) &&
                         platform::FlushFile(file);
    // Closed whether or not the write succeeded, so the handle is not leaked and the file can be
    // deleted below.
    const bool closed = platform::CloseFile(file);
    if (written && closed) return true;
    *error = "cannot write '" + path + "' (" + LastErrorText() + ")";
    platform::DeleteFile(wide->c_str());
    return false;
}

}  // namespace nol::channel
