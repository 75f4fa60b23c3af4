// The install of a whole release as the library's own tools call it (nolpatch update, when a
// channel has no difference file for a set): not one of the exported functions.
#pragma once

#include <cstdint>

#include "nolpatch/nolpatch.h"

namespace nol {

// Makes the set in the existing folder `dstFolder` exactly the release whose encrypted pattern
// files are in `srcFolder`: every file is checked by decrypting it, all are staged, and one commit
// puts them in place and removes the destination's other pattern files (a kill is finished or
// undone by the next call on the folder, as after an apply). `tempFolder` holds the working
// files. Result codes and lines as NolPatchApply's.
int32_t InstallSetWith(const NolChar *srcFolder, const NolChar *dstFolder,
                       const NolChar *tempFolder, UserCallback callback, void *userData);

}  // namespace nol
