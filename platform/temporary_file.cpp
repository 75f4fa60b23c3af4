/*
 * Names a new file from the process id and a shared counter, then carries it from creation through
 * writing and closing to a rename or a deletion. A file is open either as a stream or as a
 * mapping; Finish closes whichever it is, and MoveTo refuses until then. A non-empty path_ marks a
 * file this object owns, which Discard deletes.
 */
#include "platform/temporary_file.h"

#include <atomic>
#include <utility>

namespace nol::platform {
namespace {

// Writes exactly eight lowercase digits, highest first and zeros included: 0x1A2B becomes
// 00001a2b.
void AppendHex(String *out, uint32_t value) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) out->push_back(kDigits[(value >> shift) & 0xF]);
}

void AppendAscii(String *out, std::string_view ascii) {
    for (char c : ascii) out->push_back(static_cast<NolChar>(c));
}

}  // namespace

String TemporaryPathIn(std::basic_string_view<NolChar> folder) {
    static std::atomic<uint32_t> counter{0};
    String path(folder);
    // After "C:" no backslash is added, since "C:\" would mean the drive's root instead of its
    // current folder. An empty folder gives a bare relative name.
    if (!path.empty() && !IsPathSeparator(path.back()) && path.back() != ':') path.push_back('\\');
    AppendAscii(&path, "~nol");
    AppendHex(&path, CurrentProcessId());
    path.push_back('_');
    AppendHex(&path, counter.fetch_add(1));
    AppendAscii(&path, ".tmp");
    return path;
}

bool TemporaryFile::Create(String path, FileContent content) {
    Discard();
    file_.reset(CreateNewFile(path.c_str(), content));
    if (!file_) return false;
    // Set only after creation succeeded, so that Discard cannot delete a file that was already at
    // that name.
    path_ = std::move(path);
    return true;
}

bool TemporaryFile::CreateIn(std::basic_string_view<NolChar> folder, FileContent content) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        if (Create(TemporaryPathIn(folder), content)) return true;
        // Only a name clash is worth a fresh name; any other failure ends the attempts and leaves
        // its error for the caller.
        if (LastError() != kErrorFileExists) return false;
    }
    return false;
}

bool TemporaryFile::CreateMappedIn(std::basic_string_view<NolChar> folder, uint64_t size) {
    Discard();
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        String path = TemporaryPathIn(folder);
        if (mapped_.CreateForWriting(path.c_str(), size)) {
            mappedOpen_ = true;
            path_ = std::move(path);
            return true;
        }
        if (LastError() != kErrorFileExists) return false;
    }
    return false;
}

void TemporaryFile::Adopt(String path) {
    Discard();
    path_ = std::move(path);
}

bool TemporaryFile::Write(std::span<const uint8_t> bytes) {
    if (!file_) return false;
    return bytes.empty() || WriteFile(file_.get(), bytes.data(), bytes.size());
}

bool TemporaryFile::Finish(Flush flush) {
    // The exchange clears the flag even when Close fails, so a second Finish returns false, as it
    // does when nothing was open.
    if (!file_) return std::exchange(mappedOpen_, false) && mapped_.Close();
    const bool flushed = flush == Flush::kToDisk
                             ? FlushFile(file_.get())
                             : std::fflush(file_.get()) == 0 && !std::ferror(file_.get());
    // CloseFile stands first so that the stream is closed even after a failed flush; release()
    // keeps file_ from closing it again.
    return CloseFile(file_.release()) && flushed;
}

bool TemporaryFile::MoveTo(const String &target, Replace replace) {
    if (path_.empty() || file_ || mappedOpen_) return false;
    const bool moved = replace == Replace::kExisting ? ReplaceFile(path_.c_str(), target.c_str())
                                                     : MoveFile(path_.c_str(), target.c_str());
    if (!moved) return false;
    // Forgetting the path ends ownership. After a failed rename it stays, so the caller can retry
    // or the destructor deletes the file.
    path_.clear();
    return true;
}

void TemporaryFile::Discard() {
    file_.reset();
    mapped_.Close();
    mappedOpen_ = false;
    if (!path_.empty()) {
        DeleteFile(path_.c_str());
        path_.clear();
    }
}

}  // namespace nol::platform
