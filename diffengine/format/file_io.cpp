#include "diffengine/format/file_io.h"

#include <atomic>
#include <new>

namespace nol::diff {
namespace {

// Where a name part begins after: a separator, or the ':' of a drive ("c:name").
bool IsNamePartBoundary(rtpatch::Char c) {
    return platform::IsPathSeparator(c) || c == ':';
}

size_t NameStart(TextView path) {
    size_t i = path.size();
    while (i > 0 && !IsNamePartBoundary(path[i - 1])) --i;
    return i;
}

void AppendHex(Text *out, uint32_t value) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) out->push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

ReadStatus MeasureFile(const Text &path, uint64_t *size) {
    if (platform::GetFileAttributes(path.c_str()) == platform::kInvalidFileAttributes) {
        const uint32_t error = platform::LastError();
        return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound
                   ? ReadStatus::kMissing
                   : ReadStatus::kFailed;
    }
    return platform::GetFileSize(path.c_str(), size) ? ReadStatus::kOk : ReadStatus::kFailed;
}

ReadStatus InputFile::Open(const Text &path) {
    const ReadStatus measured = MeasureFile(path, &size_);
    if (measured != ReadStatus::kOk) return measured;
    file_.reset(platform::OpenFile(path.c_str(), "rb"));
    return file_ ? ReadStatus::kOk : ReadStatus::kFailed;
}

bool InputFile::Read(std::span<uint8_t> out) {
    if (!file_) return false;
    return out.empty() || std::fread(out.data(), 1, out.size(), file_.get()) == out.size();
}

bool InputFile::AtEnd() {
    return file_ && std::fgetc(file_.get()) == EOF && !std::ferror(file_.get());
}

ReadStatus ReadWholeFile(const Text &path, uint64_t limit, std::vector<uint8_t> *out) {
    InputFile file;
    const ReadStatus status = file.Open(path);
    if (status != ReadStatus::kOk) return status;
    if (file.Size() > limit) return ReadStatus::kTooLarge;
    try {
        out->assign(static_cast<size_t>(file.Size()), 0);
    } catch (const std::bad_alloc &) {
        return ReadStatus::kOutOfMemory;
    }
    // A file that grew while it was read would be recorded with the wrong size and hash.
    return file.Read(*out) && file.AtEnd() ? ReadStatus::kOk : ReadStatus::kFailed;
}

Text NamePart(TextView path) {
    return Text(path.substr(NameStart(path)));
}

Text FolderPart(TextView path) {
    return Text(path.substr(0, NameStart(path)));
}

Text JoinPath(TextView folder, TextView name) {
    Text path(folder);
    if (!path.empty() && !IsNamePartBoundary(path.back())) path.push_back('\\');
    path.append(name);
    return path;
}

Text TemporaryPathIn(TextView folder) {
    static std::atomic<uint32_t> counter{0};
    Text name = Widen("~nol");
    AppendHex(&name, platform::CurrentProcessId());
    name.push_back('_');
    AppendHex(&name, counter.fetch_add(1));
    name.append(Widen(".tmp"));
    return JoinPath(folder, name);
}

bool TemporaryFile::Create(Text path) {
    Discard();
    file_.reset(platform::CreateNewFile(path.c_str(), platform::FileContent::kShared));
    if (!file_) return false;
    path_ = std::move(path);
    return true;
}

bool TemporaryFile::CreateIn(TextView folder) {
    // Created new under a fresh name: a clash with anything already there picks another.
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        if (Create(TemporaryPathIn(folder))) return true;
        if (platform::LastError() != platform::kErrorFileExists) return false;
    }
    return false;
}

bool TemporaryFile::Write(std::span<const uint8_t> bytes) {
    if (!file_) return false;
    return bytes.empty() || platform::WriteFile(file_.get(), bytes.data(), bytes.size());
}

bool TemporaryFile::Finish() {
    if (!file_) return false;
    const bool flushed = std::fflush(file_.get()) == 0 && !std::ferror(file_.get());
    return platform::CloseFile(file_.release()) && flushed;
}

bool TemporaryFile::MoveTo(const Text &target) {
    if (path_.empty() || file_) return false;
    if (!platform::ReplaceFile(path_.c_str(), target.c_str())) return false;
    path_.clear();
    return true;
}

void TemporaryFile::Discard() {
    file_.reset();
    if (!path_.empty()) {
        platform::DeleteFile(path_.c_str());
        path_.clear();
    }
}

}  // namespace nol::diff
