// Finishing what an interrupted update left in a set folder, as the library's own tools call it
// (nolpatch update, before it looks at the set): not one of the exported functions.
#pragma once

#include <cstdint>

#include "nolpatch/nolpatch.h"

namespace nol {

// Takes the existing folder `setFolder` as a writer would (exclusively) and finishes or undoes
// an unfinished commit in it, then removes the leftovers of a staging cut short (the exact names
// the commit makes), each with a LOG_WARNING line; anything else in the folder is left alone.
// Result codes: ERR_SUCCESS (also when there was nothing to do), ERR_BAD_PARAMETERS (a path
// missing or not a folder), ERR_DISK_ACCESS (the folder is held past the wait, or holds an
// update that can be neither finished nor undone: the line says which file and why).
int32_t FinishInterruptedUpdate(const NolChar *setFolder, const NolChar *tempFolder,
                                UserCallback callback, void *userData);

}  // namespace nol
