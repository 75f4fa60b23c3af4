// The page the tool's supervisor and worker share: a stop request never kills the worker between
// making a path and registering it for removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/work_state.h"

namespace {

using namespace nol::platform::work;

TEST(WorkState, AWorkerMakesNothingOnceTheSupervisorStops) {
    for (uint32_t mode : {kModeAbort, kModeRequest, kModeStopping}) {
        SCOPED_TRACE(mode);
        SharedState state;
        state.mode.store(mode);
        const bool may = BeginCreating(state);
        EXPECT_EQ(may, mode != kModeStopping);
        EXPECT_EQ(state.creating.load(), may ? 1u : 0u);
        if (may) EndCreating(state);
        EXPECT_EQ(state.creating.load(), 0u);
    }
}

// The supervisor waits for a creation that began before it stopped, and only for that long.
TEST(WorkState, TheKillWaitsUntilThePathIsRegistered) {
    SharedState state;
    ASSERT_TRUE(BeginCreating(state));
    std::atomic<bool> stopping{false}, registered{false};
    std::thread worker([&] {
        while (!stopping.load()) std::this_thread::yield();
        ASSERT_GE(Register(state, "/tmp/made-by-the-worker"), 0);
        registered.store(true);
        EndCreating(state);
    });
    state.mode.store(kModeStopping);
    stopping.store(true);
    AwaitCreations(state, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    EXPECT_TRUE(registered.load());
    EXPECT_FALSE(BeginCreating(state));  // nothing new is made once the kill is decided
    worker.join();
}

// A worker stuck while it makes a path (a hung file call) is still killed, after a bounded wait.
TEST(WorkState, AStuckCreationDoesNotHoldTheKillForever) {
    SharedState state;
    ASSERT_TRUE(BeginCreating(state));
    state.mode.store(kModeStopping);
    int naps = 0;
    AwaitCreations(state, [&] { ++naps; });
    EXPECT_EQ(naps, 2000);
    int none = 0;
    EndCreating(state);
    AwaitCreations(state, [&] { ++none; });
    EXPECT_EQ(none, 0);
}

}  // namespace
