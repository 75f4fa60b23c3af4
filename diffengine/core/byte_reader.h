// Payload bytes are read through the tree's one checked reader (common/checked_reader.h): every
// length taken from a payload is checked against a limit and against the bytes left, so a hostile
// payload can only ever produce a failed read, never an over-read.
#pragma once

#include "common/checked_reader.h"
#include "diffengine/core/delta.h"

// Returns kCorrupt from the enclosing function when `cond` holds.
#define NOL_CORRUPT_IF(cond)                             \
    do {                                                 \
        if (cond) return ::nol::delta::Status::kCorrupt; \
    } while (0)
