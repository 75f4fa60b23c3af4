// The two operations of patchw64.dll: listing a difference file's entry name and applying it
// to the old file in a folder.
#pragma once

#include "common/rtpatch.h"
#include "platform/string.h"

namespace nol::diff {

// Delivers the entry name through message 7 as NUL-terminated ANSI text.
rtpatch::ApplyCode ListDifference(const String &diffPath, rtpatch::MessageFn message);

// Finds the old file in `folder` under its build-time name, checks it, reconstructs and checks
// the new file, and puts it into `folder` under its build-time name. On failure nothing is
// written and the old file is untouched.
rtpatch::ApplyCode ApplyDifference(const String &folder, const String &diffPath);

}  // namespace nol::diff
