// Process and thread identifiers, sleeping, and the processor-identification instruction.
#include <intrin.h>  // __cpuidex; GCC's <cpuid.h> defines a clashing __cpuid macro

#include "platform/win32/internal.h"

namespace nol::platform {

uint32_t CurrentProcessId() {
    return ::GetCurrentProcessId();
}

uint32_t CurrentThreadId() {
    return ::GetCurrentThreadId();
}

void Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

void Cpuid(uint32_t leaf, uint32_t regs[4]) {
    int values[4] = {};
    __cpuidex(values, static_cast<int>(leaf), 0);
    for (int i = 0; i < 4; ++i) regs[i] = static_cast<uint32_t>(values[i]);
}

}  // namespace nol::platform
