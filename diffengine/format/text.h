// The engine's text is the tree's one String (platform/string.h). These names stay only until
// diffengine/build spells String and StringView itself; nothing else uses them.
#pragma once

#include "platform/string.h"

namespace nol::diff {

using Text = String;
using TextView = StringView;

}  // namespace nol::diff
