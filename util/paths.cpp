/*
 * Takes paths apart, rebuilds them and asks the platform layer about the files they name.
 * SplitPath is the base: the functions for the file name, the extension and the parent folder work
 * from its parts and join the ones they need. Parts and joins are cut to 255 characters, so a
 * longer path loses its tail without an error.
 */
#include "util/paths.h"

#include "platform/platform.h"

namespace nol {
namespace {

constexpr size_t kPartChars = 255;  // each split part, and each join, fits 256 units

String Cut(String s) {
    if (s.size() > kPartChars) s.resize(kPartChars);
    return s;
}

void WriteJoined(NolChar *out, const String &joined) {
    CopyText(out, joined.c_str(), kPartChars);
}

}  // namespace

NolChar *ResolveFullPath(NolChar *buffer, const NolChar *path) {
    constexpr uint32_t kUnits = 260;
    const uint32_t length = platform::GetFullPathName(path, kUnits, buffer);
    // When the buffer is too small the call returns the size it needs, so 260 or more means that
    // the path did not fit. After a null return the buffer's content must not be used.
    if (length == 0 || length >= kUnits) return nullptr;
    return buffer;
}

void ReplaceSlashes(NolChar *path) {
    if (path == nullptr) return;
    for (; *path; ++path) {
        if (*path == NOL_TEXT('/')) *path = NOL_TEXT('\\');
    }
}

void NormalizeFolder(NolChar *path) {
    if (path == nullptr || path[0] == 0) return;
    ReplaceSlashes(path);
    const size_t n = TextLength(path);
    // The text is not empty here, so `n - 1` is a valid index. "C:/data" becomes "C:\data\", with
    // the new NUL one unit beyond the old one.
    if (path[n - 1] != NOL_TEXT('\\')) {
        path[n] = NOL_TEXT('\\');
        path[n + 1] = 0;
    }
}

const NolChar *FindLastChar(const NolChar *text, NolChar ch) {
    if (text == nullptr) return nullptr;
    const NolChar *last = nullptr;
    for (; *text; ++text) {
        if (*text == ch) last = text;
    }
    return last;
}

PathParts SplitPath(const NolChar *path) {
    PathParts parts;
    if (path == nullptr || path[0] == 0) return parts;
    StringView rest(path);
    if (rest.size() >= 2 && rest[1] == NOL_TEXT(':') &&
        ((rest[0] >= NOL_TEXT('A') && rest[0] <= NOL_TEXT('Z')) ||
         (rest[0] >= NOL_TEXT('a') && rest[0] <= NOL_TEXT('z')))) {
        parts.drive = String(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    size_t lastSeparator = StringView::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (platform::IsPathSeparator(rest[i])) lastSeparator = i;
    }
    if (lastSeparator != StringView::npos) {
        // The separator stays with the folder, so joining the four parts gives the path back when
        // nothing was cut.
        parts.folder = Cut(String(rest.substr(0, lastSeparator + 1)));
        rest.remove_prefix(lastSeparator + 1);
    }
    // The search starts after the folder is removed, so a dot in a folder name does not count.
    // "C:\a.b\file.tar.gz" splits into "C:", "\a.b\", "file.tar" and ".gz"; ".cfg" has an empty
    // name and is all extension.
    const size_t dot = rest.rfind(NOL_TEXT('.'));
    if (dot != StringView::npos) {
        parts.name = Cut(String(rest.substr(0, dot)));
        parts.extension = Cut(String(rest.substr(dot)));
    } else {
        parts.name = Cut(String(rest));
    }
    return parts;
}

String GetFileNamePart(const NolChar *path) {
    const PathParts parts = SplitPath(path);
    return Cut(parts.name + parts.extension);
}

void StripExtension(const NolChar *path, NolChar *out) {
    if (out == nullptr || path == nullptr || path[0] == 0) return;
    const PathParts parts = SplitPath(path);
    // The dot is added even when the path had no extension, so both "a.bin" and "a" give "a.". The
    // join is complete before `out` is written, so `out` may be the same buffer as `path`.
    WriteJoined(out, parts.drive + parts.folder + parts.name + NOL_TEXT("."));
}

bool HasExtension(const NolChar *path) {
    if (path == nullptr) return false;
    const PathParts parts = SplitPath(path);
    // A trailing dot counts: "a." has the extension ".".
    return !parts.extension.empty() && parts.extension[0] == NOL_TEXT('.');
}

bool ParentFolderExists(const NolChar *path) {
    if (path == nullptr || path[0] == 0) return false;
    const PathParts parts = SplitPath(path);
    const String parent = Cut(parts.drive + parts.folder);
    // A bare file name has no drive or folder part and gives false; the current folder is not
    // tried.
    return !parent.empty() && IsExistingFolder(parent.c_str());
}

bool IsExistingFile(const NolChar *path) {
    if (path == nullptr || path[0] == 0) return false;
    const uint32_t attributes = platform::GetFileAttributes(path);
    // A FIFO, device or socket is no file of a set: opening one could block or have effects.
    return attributes != platform::kInvalidFileAttributes &&
           (attributes & (platform::kAttributeDirectory | platform::kAttributeDevice)) == 0;
}

bool IsExistingFolder(const NolChar *path) {
    if (path == nullptr || path[0] == 0) return false;
    const uint32_t attributes = platform::GetFileAttributes(path);
    return attributes != platform::kInvalidFileAttributes &&
           (attributes & platform::kAttributeDirectory) != 0;
}

uint64_t GetFileSizeOrZero(const NolChar *path) {
    if (path == nullptr || path[0] == 0) return 0;
    uint64_t size = 0;
    // An existing empty file also gives 0, so callers cannot tell it from a failure.
    if (!platform::GetFileSize(path, &size)) return 0;
    return size;
}

}  // namespace nol
