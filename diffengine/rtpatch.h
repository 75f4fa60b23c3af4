// The engine's interface now lives in common/rtpatch.h. This forward stays only until
// diffengine/build includes that header itself.
#pragma once

#include "common/rtpatch.h"
