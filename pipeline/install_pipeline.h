// The install pipeline: a whole release of encrypted pattern files (a folder of them, each file
// checked by decrypting it) becomes the set in the destination folder, through the same commit as
// an apply: every file staged, the journal on disk, then all renamed into place, and the files of
// the destination that the release does not hold removed in the same commit.
#pragma once

#include "nolpatch/nolpatch.h"

namespace nol {

class DList;
class PatternSession;

// `files`: the release's files (full paths); `dstFolder`: a full path ending in '\', held by the
// caller. False after one error line and a stored code, with the destination as it was.
bool InstallPatternSet(PatternSession &session, const DList &files, const NolChar *dstFolder);

}  // namespace nol
