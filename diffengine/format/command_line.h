// The command line of RTPatchApply32W. Two forms are accepted:
//   listing: -NoPathSearch -NOALLOWSPLIT -j -i "difference file"
//   apply:   -NoPathSearch -NOALLOWSPLIT "folder holding the old file" "difference file"
// Options are case-insensitive, each at most once, all before the paths; -NoPathSearch and
// -NoAllowSplit describe what this engine always does and may be left out; -j and -i come
// together and select the listing. Every path stands between double quotes and may hold blanks.
#pragma once

#include <cstddef>

#include "diffengine/format/difference_file.h"

namespace nol::diff {

// Longest command line accepted, terminator excluded.
inline constexpr size_t kMaxCommandLineUnits = 4095;

struct ApplyCommand {
    enum class Mode { kList, kApply };
    Mode mode = Mode::kApply;
    String folder;      // apply only
    String difference;  // the difference file
};

// False for a null, overlong or malformed line: an unknown or repeated option, an option after a
// path, a missing or misplaced quote, an empty path, or a path count that does not fit the mode.
bool ParseCommandLine(const rtpatch::Char *line, ApplyCommand *command);
bool ParseCommandLine(StringView line, ApplyCommand *command);

}  // namespace nol::diff
