/*
 * Measures and reads input files through the platform layer, and splits and joins their paths.
 * InputFile::Open measures the file before opening it, so a missing file is told apart from one
 * that exists but fails; Read calls then consume the handle in order. ReadWholeFile leaves the
 * work to the platform and only translates its status. The path functions work on text alone and
 * share one scan for the last boundary, so FolderPart and NamePart of a path join up to the path
 * again.
 */
#include "diffengine/format/file_io.h"

#include <iterator>
#include <new>

namespace nol::diff {
namespace {

// Where a name part begins after: a separator, or the ':' of a drive ("c:name").
bool IsNamePartBoundary(rtpatch::Char c) {
    return platform::IsPathSeparator(c) || c == ':';
}

size_t NameStart(StringView path) {
    size_t i = path.size();
    while (i > 0 && !IsNamePartBoundary(path[i - 1])) --i;
    return i;
}

}  // namespace

ReadStatus MeasureFile(const String &path, uint64_t *size) {
    // GetFileSize reports only success or failure, so the attribute query comes first: its error
    // code tells a missing file from an unreachable one.
    if (platform::GetFileAttributes(path.c_str()) == platform::kInvalidFileAttributes) {
        const uint32_t error = platform::LastError();
        return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound
                   ? ReadStatus::kMissing
                   : ReadStatus::kFailed;
    }
    return platform::GetFileSize(path.c_str(), size) ? ReadStatus::kOk : ReadStatus::kFailed;
}

ReadStatus InputFile::Open(const String &path) {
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
    // The test consumes a byte when one is left, so it belongs after the last Read. A read error
    // also gives EOF, which ferror rules out.
    return file_ && std::fgetc(file_.get()) == EOF && !std::ferror(file_.get());
}

ReadStatus ReadWholeFile(const String &path, uint64_t limit, std::vector<uint8_t> *out) {
    // The engine's reason for each of the platform's, in their order: a file that cannot be
    // opened and one that cannot be read are alike to it.
    constexpr ReadStatus kReasons[] = {ReadStatus::kOk,          ReadStatus::kMissing,
                                       ReadStatus::kFailed,      ReadStatus::kTooLarge,
                                       ReadStatus::kOutOfMemory, ReadStatus::kFailed};
    using From = platform::ReadStatus;
    // The platform's status is used as an index below, so reordering or extending that enum must
    // stop the build here.
    static_assert(int(From::kMissing) == 1 && int(From::kOpenFailed) == 2 &&
                  int(From::kTooLarge) == 3 && int(From::kOutOfMemory) == 4 &&
                  size_t(From::kReadFailed) + 1 == std::size(kReasons));
    return kReasons[static_cast<size_t>(platform::ReadWholeFile(path.c_str(), limit, out))];
}

String NamePart(StringView path) {
    return String(path.substr(NameStart(path)));
}

String FolderPart(StringView path) {
    return String(path.substr(0, NameStart(path)));
}

String JoinPath(StringView folder, StringView name) {
    String path(folder);
    // A folder of "c:" joined with "a" stays "c:a"; adding a separator would turn a drive-relative
    // path into one from the root.
    if (!path.empty() && !IsNamePartBoundary(path.back())) path.push_back('\\');
    path.append(name);
    return path;
}

}  // namespace nol::diff
