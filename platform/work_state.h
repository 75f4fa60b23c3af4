// The page that the supervisor and its worker share (work_process.h), and the operations both
// platforms make on it. Only the work_process.cpp files include this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/tool_files.h"

namespace nol::platform::work {

inline constexpr int kSlots = 8;
inline constexpr size_t kPathBytes = 4096;
inline constexpr size_t kNoticeBytes = 1024;

// The interrupt mode as both processes see it. kStopping: the supervisor is killing the worker;
// the worker may no longer change the mode.
enum ModeValue : uint32_t { kModeAbort = 0, kModeRequest = 1, kModeStopping = 2 };
enum SlotState : uint32_t { kSlotFree = 0, kSlotWriting = 1, kSlotRegistered = 2 };

static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the shared page is read by two processes: its atomics must not take locks");

struct SharedState {
    std::atomic<uint32_t> mode{kModeAbort};
    // Paths the worker is making and registering at this moment (BeginCreating).
    std::atomic<uint32_t> creating{0};
    // Two notice buffers, so that the worker never rewrites the one the supervisor may read.
    std::atomic<uint32_t> notice{0};
    char notices[2][kNoticeBytes] = {};
    struct Slot {
        std::atomic<uint32_t> state{kSlotFree};
        char path[kPathBytes] = {};
    } slots[kSlots];
};

inline void CopyText(char *target, size_t room, const std::string &text) {
    const size_t n = text.size() < room ? text.size() : room - 1;
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

inline const char *Notice(const SharedState &state, size_t *length) {
    const char *notice = state.notices[state.notice.load() & 1];
    *length = 0;
    while (*length < kNoticeBytes && notice[*length] != '\0') ++*length;
    return notice;
}

// The supervisor, at a Ctrl-C: true when it should kill the worker now (and the mode is then
// kStopping), false when the worker takes the request itself.
inline bool InterruptStops(SharedState &state, int interruptsSoFar) {
    uint32_t expected = kModeAbort;
    if (interruptsSoFar == 1 && !state.mode.compare_exchange_strong(expected, kModeStopping) &&
        expected == kModeRequest) {
        return false;
    }
    state.mode.store(kModeStopping);
    return true;
}

// The supervisor, once the worker is gone.
inline void RemoveRegistered(SharedState &state) {
    for (auto &slot : state.slots) {
        if (slot.state.load() != kSlotRegistered) continue;
        slot.path[kPathBytes - 1] = '\0';
        RemoveTree(slot.path);
    }
}

inline int Register(SharedState &state, const std::string &path) {
    if (path.empty() || path.size() >= kPathBytes) return -1;
    for (int i = 0; i < kSlots; ++i) {
        auto &slot = state.slots[i];
        uint32_t expected = kSlotFree;
        if (!slot.state.compare_exchange_strong(expected, kSlotWriting)) continue;
        CopyText(slot.path, kPathBytes, path);
        slot.state.store(kSlotRegistered);
        return i;
    }
    return -1;
}

inline void Cancel(SharedState &state, int handle) {
    if (handle >= 0 && handle < kSlots) state.slots[handle].state.store(kSlotFree);
}

// The worker, before it makes a path it will register: false when the supervisor is already
// stopping it (then it must make nothing). Until EndCreating(), the supervisor holds off its kill,
// so that no path is left made but unregistered. The supervisor stores kModeStopping before it
// reads `creating`, and the worker adds itself before it reads the mode: one of the two always
// sees the other.
inline bool BeginCreating(SharedState &state) {
    state.creating.fetch_add(1);
    if (state.mode.load() != kModeStopping) return true;
    state.creating.fetch_sub(1);
    return false;
}

inline void EndCreating(SharedState &state) {
    state.creating.fetch_sub(1);
}

// The supervisor, once the mode is kModeStopping and before it kills the worker: waits until the
// worker has registered what it was making (a moment; `nap` sleeps a millisecond), for at most
// about two seconds, so that a worker stuck in a file call is still killed.
template <class Nap>
void AwaitCreations(const SharedState &state, Nap nap) {
    for (int waited = 0; waited < 2000 && state.creating.load() != 0; ++waited) nap();
}

// The worker: false when the supervisor is already stopping it.
inline bool SetMode(SharedState &state, bool request, const std::string &notice) {
    const uint32_t next = (state.notice.load() + 1) & 1;
    CopyText(state.notices[next], kNoticeBytes, notice);
    state.notice.store(next);
    const uint32_t wanted = request ? kModeRequest : kModeAbort;
    uint32_t current = state.mode.load();
    while (current != kModeStopping) {
        if (state.mode.compare_exchange_weak(current, wanted)) return true;
    }
    return false;
}

}  // namespace nol::platform::work
