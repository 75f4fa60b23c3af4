// Whether a folder already holds the release that a difference file makes, so that a retry of
// an apply that has happened can say so instead of failing on the changed old set.
#pragma once

#include "util/text.h"

namespace nolcli {

// True when the pattern files of `folder` (library form, ending in '\'; the commit's reserved
// names aside), decrypted and joined as a build joins a new set, are exactly the new content
// named in the header of the difference file `diff`: its size and strong hash. `temp` is a
// private folder (library form, ending in '\') for the decrypted working files, which are
// removed again. False also when anything cannot be read.
bool HoldsNewRelease(const nol::String &folder, const nol::String &diff, const nol::String &temp);

}  // namespace nolcli
