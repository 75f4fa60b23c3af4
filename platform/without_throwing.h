// How the platform layer keeps an allocation failure from leaving it, on every platform.
#pragma once

#include <new>

#include "platform/platform.h"

namespace nol::platform {

// Runs `body`, turning an allocation failure into `failure` with kErrorNotEnoughMemory: no
// exception leaves this layer.
template <class R, class Body>
R WithoutThrowing(R failure, Body &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        SetLastError(kErrorNotEnoughMemory);
        return failure;
    }
}

}  // namespace nol::platform
