// NolGetVersion: the one constant text, the same pointer on every call.
#include "nolpatch/nolpatch.h"
#include "util/log.h"

extern "C" NOLPATCH_API const char *NolGetVersion(void) {
    return nol::kVersionText;
}
