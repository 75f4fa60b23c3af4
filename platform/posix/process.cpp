// Process and thread identifiers, sleeping, and the processor-identification instruction.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/platform.h"

namespace nol::platform {

// Stateless wrappers that share nothing and report no failure to the caller.
uint32_t CurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void Sleep(uint32_t milliseconds) {
    timespec remaining = {};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // A signal handler cuts the sleep short; the unslept rest, written back to remaining, is slept
    // next.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void Cpuid(uint32_t leaf, uint32_t regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Subleaf is fixed at 0, so further subleaves are out of reach.
    __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
    regs[0] = eax;
    regs[1] = ebx;
    regs[2] = ecx;
    regs[3] = edx;
#else
    (void)leaf;
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

}  // namespace nol::platform
