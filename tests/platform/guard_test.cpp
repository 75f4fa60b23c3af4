// The fault guard around foreign code: exceptions and hardware faults inside a loaded library
// come back as false, and the process is left as it was found.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/test_support.h"

// The guard installs its own fault handlers; under AddressSanitizer that needs permission.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    return "allow_user_segv_handler=1";
}

namespace nol::platform {
namespace {

using testing::LoadedModule;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// The C library adds this flag (SA_RESTORER) to every action it installs, the default one too.
constexpr int kLibraryFlag = 0x04000000;

// What the guard must leave as it found it: the fault handlers and the signal mask.
struct SignalState {
    void *handlers[4];
    int flags[4];
    sigset_t mask;

    static SignalState Now() {
        SignalState state{};
        for (int i = 0; i < 4; ++i) {
            struct sigaction action;
            sigaction(kFaultSignals[i], nullptr, &action);
            state.handlers[i] = reinterpret_cast<void *>(action.sa_sigaction);
            state.flags[i] = action.sa_flags & ~kLibraryFlag;
        }
        pthread_sigmask(SIG_BLOCK, nullptr, &state.mask);
        return state;
    }
    bool operator==(const SignalState &other) const {
        for (int i = 0; i < 4; ++i) {
            if (handlers[i] != other.handlers[i] || flags[i] != other.flags[i]) return false;
        }
        for (int signal = 1; signal < NSIG; ++signal) {
            if (sigismember(&mask, signal) != sigismember(&other.mask, signal)) return false;
        }
        return true;
    }
};

class GuardTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(module_); }
    LoadedModule::Function Get(const char *name) {
        const auto function = module_.Get(name);
        EXPECT_NE(function, nullptr) << name;
        return function;
    }
    bool CountedCallSucceeds() {
        int calls = 0;
        return GuardedCall(Get("module_count_call"), &calls) && calls == 1;
    }

    LoadedModule module_{NOL_FAULT_MODULE_PATH};
};

TEST_F(GuardTest, NormalCallReturnsTrue) {
    EXPECT_TRUE(CountedCallSucceeds());
}

TEST_F(GuardTest, EachMisbehaviourComesBackAsFalseAndLeavesTheProcessAsFound) {
    // A blocked signal shows that the mask of the caller comes back after a fault.
    sigset_t marker;
    sigemptyset(&marker);
    sigaddset(&marker, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &marker, nullptr);

    for (const char *name :
         {"module_write_through_null", "module_throw", "module_divide_by_zero",
          "module_illegal_instruction", "module_bus_error", "module_overflow_stack"}) {
        SCOPED_TRACE(name);
        const SignalState before = SignalState::Now();
        EXPECT_FALSE(GuardedCall(Get(name), nullptr));
        EXPECT_TRUE(SignalState::Now() == before);
        EXPECT_TRUE(CountedCallSucceeds()) << "the guard works again after a failure";
    }
    pthread_sigmask(SIG_UNBLOCK, &marker, nullptr);
}

TEST_F(GuardTest, NestedGuardsEachCatchTheirOwnFault) {
    const auto fault = Get("module_write_through_null");
    bool innerResult = true;
    bool continuedAfterInner = false;
    EXPECT_TRUE(Guarded([&] {
        innerResult = GuardedCall(fault, nullptr);
        continuedAfterInner = true;
    }));
    EXPECT_FALSE(innerResult);
    EXPECT_TRUE(continuedAfterInner);

    // After a successful inner guard, a fault belongs to the outer one.
    auto faultAfterInner = [&] {
        EXPECT_TRUE(CountedCallSucceeds());
        fault(nullptr);
    };
    EXPECT_FALSE(Guarded(faultAfterInner));  // an lvalue callable
    EXPECT_TRUE(CountedCallSucceeds());
}

TEST_F(GuardTest, ThreadsGuardTheirOwnCallsAtTheSameTime) {
    const auto fault = Get("module_write_through_null");
    const auto count = Get("module_count_call");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                int calls = 0;
                if (GuardedCall(fault, nullptr)) ++wrong;
                if (!GuardedCall(count, &calls) || calls != 1) ++wrong;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The handlers are process-wide: a guard that ends on one thread must not take them away from a
// thread that is still inside its own.
TEST_F(GuardTest, GuardEndingOnOneThreadLeavesAnotherGuarded) {
    const auto fault = Get("module_write_through_null");
    const SignalState before = SignalState::Now();
    std::atomic<bool> otherInside{false};
    std::atomic<bool> firstLeft{false};
    bool otherResult = true;
    std::thread other;
    EXPECT_TRUE(Guarded([&] {
        other = std::thread([&] {
            otherResult = Guarded([&] {
                otherInside = true;
                while (!firstLeft) std::this_thread::yield();
                fault(nullptr);
            });
        });
        while (!otherInside) std::this_thread::yield();
    }));
    firstLeft = true;
    other.join();
    EXPECT_FALSE(otherResult);
    EXPECT_TRUE(SignalState::Now() == before) << "the last guard to end puts the handlers back";
}

// Thread exit unwinds through the guard, which must let it pass and still clean up.
TEST_F(GuardTest, ThreadExitPassesThroughTheGuard) {
    const SignalState before = SignalState::Now();
    bool returned = false;
    std::thread([&] {
        Guarded([] { pthread_exit(nullptr); });
        returned = true;
    }).join();
    EXPECT_FALSE(returned);
    EXPECT_TRUE(SignalState::Now() == before);
    EXPECT_TRUE(CountedCallSucceeds());
}

TEST_F(GuardTest, NullFunctionFails) {
    EXPECT_FALSE(GuardedCall(nullptr, nullptr));
}

// A fault on a thread that has no guard of its own is not swallowed, even while another thread
// is inside a guard.
TEST_F(GuardTest, FaultOnAnUnguardedThreadStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto fault = Get("module_write_through_null");
    EXPECT_DEATH(Guarded([&] { std::thread([&] { fault(nullptr); }).join(); }), "");
}

void HostHandler(int, siginfo_t *, void *) {
    constexpr char kText[] = "host handler\n";
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof(kText) - 1);
    (void)ignored;
    _exit(3);
}

TEST_F(GuardTest, FaultOnAnUnguardedThreadReachesTheHostHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto fault = Get("module_write_through_null");
    EXPECT_EXIT(
        {
            struct sigaction action = {};
            action.sa_sigaction = HostHandler;
            action.sa_flags = SA_SIGINFO;
            sigaction(SIGSEGV, &action, nullptr);
            Guarded([&] { std::thread([&] { fault(nullptr); }).join(); });
        },
        ::testing::ExitedWithCode(3), "host handler");
}

}  // namespace
}  // namespace nol::platform
