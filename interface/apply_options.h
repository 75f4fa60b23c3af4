// The apply as the library's own tools call it: NolPatchApply with choices the exported function
// leaves at their defaults.
#pragma once

#include <cstdint>

#include "nolpatch/nolpatch.h"

namespace nol {

struct ApplyOptions {
    // The old set's files that the new set does not hold are removed from the destination in the
    // same commit as the new files are put in place (moved aside, deleted once it is done,
    // restored when it is undone), so that the destination ends as exactly the new set.
    bool removeDropped = false;
};

// NolPatchApply with `options`; the same checks, lines and result codes.
int32_t PatchApplyWith(const NolPaParams_t *params, int32_t option, UserCallback callback,
                       void *userData, const ApplyOptions &options);

}  // namespace nol
