// The processors this process may run on (threads, locks and condition variables are the
// standard ones here: platform/threads.h).
#include "platform/threads.h"

#include <sched.h>

#include <thread>

namespace nol::platform {

size_t UsableProcessorCount() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<size_t>(count);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

}  // namespace nol::platform
