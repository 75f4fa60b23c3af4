// The joined pattern file: every working file of a set behind one small record, so that one
// difference covers the whole set. All integers are 32-bit little-endian:
//
//   N                                   number of records, signed
//   N times: index, L, name[L], D, data[D]
//
// The index counts records from 0; the name is the pattern file's own name (the working file's
// name without its four-character prefix) in the ANSI code page, without terminator; D is the
// length of the data that follows. Difference files are built against these bytes, so every
// byte, the record order and the spelling of the names are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nol {

// Room for the converted name when joining, terminator included: a name has at most 1022 bytes.
inline constexpr int kJoinNameBytes = 1023;
// Room for a name read back when splitting: the longest accepted name is 1023 bytes.
inline constexpr int kSplitNameBytes = 1024;
inline constexpr int32_t kMaxSplitNameLength = kSplitNameBytes - 1;
// "~ro_" / "~rn_": removed from a working file's name to give the record name.
inline constexpr size_t kWorkingPrefixChars = 4;
// Bytes of each integer field.
inline constexpr size_t kJoinedFieldBytes = 4;

// The sorting order of a working list: qsort-style, `a` and `b` point to list slots, each slot
// a UTF-16 path. ASCII letters compare without case; every other unit as its unsigned value; a
// path that is a prefix of the other sorts first.
int ComparePathsNoCase(const void *a, const void *b);

}  // namespace nol
