#include "tools/nolpatch/interrupt.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace nolcli {
namespace {

volatile sig_atomic_t g_interrupted = 0;
char g_notice[512] = "";

extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
    // Only async-signal-safe calls here.
    ssize_t ignored = write(STDERR_FILENO, g_notice, std::strlen(g_notice));
    (void)ignored;
    signal(SIGINT, SIG_DFL);
}

}  // namespace

InterruptScope::InterruptScope(const char *notice, bool terminal) {
    std::snprintf(g_notice, sizeof g_notice, "%snolpatch: %s\n", terminal ? "\r\033[K" : "",
                  notice);
    g_interrupted = 0;
    sigaction(SIGINT, nullptr, &previous_);
    // A shell that starts us with SIGINT ignored (a background job) keeps it ignored.
    if (previous_.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the library's file calls go on undisturbed
    sigaction(SIGINT, &action, &previous_);
}

InterruptScope::~InterruptScope() {
    sigaction(SIGINT, &previous_, nullptr);
}

bool Interrupted() {
    return g_interrupted != 0;
}

}  // namespace nolcli
