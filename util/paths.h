// Path tools with Windows rules on every platform: '\' is the separator, '/' is accepted and
// turned into '\', a drive is a letter and a colon.
#pragma once

#include <cstdint>

#include "util/text.h"

namespace nol {

// Writes the absolute form of `path` into `buffer` (260 units) and returns `buffer`, or null
// when it would need more than 259 characters or cannot be formed.
NolChar *ResolveFullPath(NolChar *buffer, const NolChar *path);

// Every '/' becomes '\', in place. Null is left alone.
void ReplaceSlashes(NolChar *path);

// For a folder: every '/' becomes '\' and a '\' is appended unless the last character is one.
// Null or empty is left alone. The buffer needs room for one more character.
void NormalizeFolder(NolChar *path);

// The last `ch` in `text`; null when `text` is null, empty or has none.
const NolChar *FindLastChar(const NolChar *text, NolChar ch);

// The parts of a path: drive (letter and colon), folder (up to and including the last '\' or
// '/'), name (up to its last '.') and extension (from that '.' on). Each at most 255 characters.
struct PathParts {
    String drive;
    String folder;
    String name;
    String extension;
};
PathParts SplitPath(const NolChar *path);

// Name and extension of `path` ("" for null or empty).
String GetFileNamePart(const NolChar *path);

// Drive + folder + name + "." into `out` of 256 units; nothing when `path` is empty or `out` null.
void StripExtension(const NolChar *path, NolChar *out);

bool HasExtension(const NolChar *path);
bool ParentFolderExists(const NolChar *path);
bool IsExistingFile(const NolChar *path);
bool IsExistingFolder(const NolChar *path);

// The size of the file, or 0 when `path` is empty or the file cannot be opened or measured.
uint64_t GetFileSizeOrZero(const NolChar *path);

}  // namespace nol
