// The exported entry points of pbld64.dll. Channels live in one process-wide table; every entry
// point catches what is thrown below it, so no exception leaves the library.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "common/rtpatch.h"
#include "diffengine/build/build_channel.h"
#include "platform/string.h"
#include "platform/threads.h"

using rtpatch::BuildCode;

namespace nol::diff {
namespace {

constexpr size_t kMaxChannels = 64;

constinit platform::Mutex g_tableMutex;
std::array<std::shared_ptr<BuildChannel>, kMaxChannels> g_channels;
// Atomic because it is read and set without the table lock.
std::atomic<int32_t> g_patchVersion{rtpatch::kPatchVersion};

const NolChar *NotOpenText() {
    // A constant, not a static made on first use: nothing to free when the library unloads.
    static constexpr NolChar kText[] = NOL_TEXT("The build channel is not open.");
    return kText;
}

// Gives null for a number outside 0 to 63 and for an empty slot alike. The returned reference
// keeps the channel alive even if its slot is cleared meanwhile.
std::shared_ptr<BuildChannel> FindChannel(int32_t channel) {
    if (channel < 0 || static_cast<size_t>(channel) >= kMaxChannels) return nullptr;
    std::lock_guard lock(g_tableMutex);
    return g_channels[static_cast<size_t>(channel)];
}

// Clears the slot only if it still holds `expected`, so a slot emptied or reused in the meantime
// is left alone. The number is not range-checked here; it must be one that FindChannel has
// accepted.
void ReleaseChannel(int32_t channel, const std::shared_ptr<BuildChannel> &expected) {
    std::lock_guard lock(g_tableMutex);
    auto &slot = g_channels[static_cast<size_t>(channel)];
    if (slot == expected) slot.reset();
}

// Takes the lowest free slot, so the number of a closed channel is soon given out again. The
// channel is allocated before the lock is taken, and freed again when all 64 slots are in use.
int32_t Open() {
    auto channel = std::make_shared<BuildChannel>();
    std::lock_guard lock(g_tableMutex);
    for (size_t i = 0; i < kMaxChannels; ++i) {
        if (!g_channels[i]) {
            g_channels[i] = std::move(channel);
            return static_cast<int32_t>(i);
        }
    }
    return rtpatch::kNoChannel;
}

// Runs `call` on an open channel under its lock; any exception becomes a code.
template <class Call>
int32_t OnChannel(int32_t channel, Call &&call) {
    try {
        // Declared before the lock guard so that it is destroyed after it: the mutex lives inside
        // the channel and must be released while the channel still exists.
        const std::shared_ptr<BuildChannel> open = FindChannel(channel);
        if (!open) return Value(BuildCode::kUnknownChannel);
        std::lock_guard lock(open->Mutex());
        return Value(call(*open));
    } catch (const std::bad_alloc &) {
        return Value(BuildCode::kOutOfMemory);
    } catch (...) {
        return Value(BuildCode::kInternal);
    }
}

}  // namespace
}  // namespace nol::diff

using nol::diff::BuildChannel;

RTPATCH_EXPORT int32_t RTPatchBuildOpen() {
    try {
        return nol::diff::Open();
    } catch (...) {
        return rtpatch::kNoChannel;
    }
}

// Process-wide, as it takes no channel: the version the headers of every channel must use.
RTPATCH_EXPORT int32_t RTPatchBuildSetPatchVersion(int32_t version) {
    // An unsupported version is stored as well, so later headers are refused until 500 is set
    // again. Headers already accepted are not affected.
    nol::diff::g_patchVersion.store(version);
    return version == rtpatch::kPatchVersion ? 0 : Value(BuildCode::kUnsupportedValue);
}

RTPATCH_EXPORT int32_t RTPatchBuildSetFormat(int32_t channel, int32_t format) {
    return nol::diff::OnChannel(channel,
                                [&](BuildChannel &open) { return open.SetFormat(format); });
}

RTPATCH_EXPORT int32_t RTPatchBuildWriteHeader(int32_t channel, const NolChar *diffPath,
                                               uint32_t flags, uint32_t value8, uint32_t value0,
                                               void *r1, void *r2, void *r3, void *r4, void *r5) {
    const bool reservedNull = !r1 && !r2 && !r3 && !r4 && !r5;
    return nol::diff::OnChannel(channel, [&](BuildChannel &open) {
        return open.WriteHeader(diffPath, flags, value8, value0, reservedNull,
                                nol::diff::g_patchVersion.load());
    });
}

RTPATCH_EXPORT int32_t RTPatchBuildCompareFiles(int32_t channel, rtpatch::ProgressFn progress,
                                                const NolChar *diffPath,
                                                const rtpatch::SystemsRecord *systems,
                                                const NolChar *entryName, int32_t m1a, int32_t m1b,
                                                int32_t z0, void *n1, void *n2, int32_t z1,
                                                int32_t z2, uint32_t options) {
    // Only borrows the caller's pointers, which is enough because the compare runs to its end
    // within this call.
    nol::diff::CompareArguments args;
    args.progress = progress;
    args.diffPath = diffPath;
    args.systems = systems;
    args.entryName = entryName;
    args.reservedAsExpected = m1a == -1 && m1b == -1 && z0 == 0 && !n1 && !n2 && z1 == 0 && z2 == 0;
    args.options = options;
    return nol::diff::OnChannel(channel, [&](BuildChannel &open) { return open.Compare(args); });
}

RTPATCH_EXPORT int32_t RTPatchBuildGetWarning(int32_t channel, rtpatch::WarningRecord *warning) {
    return nol::diff::OnChannel(channel,
                                [&](BuildChannel &open) { return open.NextWarning(warning); });
}

// Reading the text does not clear it. The pointer refers to the channel's own string, so it must
// be used before another call on the channel changes that or the channel is released. Null means
// that there is no error text, or that fetching it failed.
RTPATCH_EXPORT const NolChar *RTPatchBuildGetErrorString(int32_t channel) {
    try {
        const auto open = nol::diff::FindChannel(channel);
        if (!open) return nol::diff::NotOpenText();
        std::lock_guard lock(open->Mutex());
        return open->ErrorString();
    } catch (...) {
        return nullptr;
    }
}

RTPATCH_EXPORT int32_t RTPatchBuildClose(int32_t channel) {
    std::shared_ptr<BuildChannel> open;
    const int32_t code = nol::diff::OnChannel(channel, [&](BuildChannel &found) {
        const BuildCode closed = found.Close();
        // Any result but kCloseRetry ends the channel, a failed rename included. On kCloseRetry
        // `open` stays null and the number remains valid for the second close.
        if (closed != BuildCode::kCloseRetry) open = nol::diff::FindChannel(channel);
        return closed;
    });
    // Done after OnChannel has let go of the channel's lock. `open` still holds a reference, so
    // clearing the slot does not destroy the channel under the table lock.
    if (open) nol::diff::ReleaseChannel(channel, open);
    return code;
}

// These compare each export with the function type declared for callers, so a changed parameter or
// return type stops the build instead of breaking calls at run time.
static_assert(std::is_same_v<decltype(&RTPatchBuildOpen), rtpatch::BuildOpenFn>);
static_assert(
    std::is_same_v<decltype(&RTPatchBuildSetPatchVersion), rtpatch::BuildSetPatchVersionFn>);
static_assert(std::is_same_v<decltype(&RTPatchBuildSetFormat), rtpatch::BuildSetFormatFn>);
static_assert(std::is_same_v<decltype(&RTPatchBuildWriteHeader), rtpatch::BuildWriteHeaderFn>);
static_assert(std::is_same_v<decltype(&RTPatchBuildCompareFiles), rtpatch::BuildCompareFilesFn>);
static_assert(std::is_same_v<decltype(&RTPatchBuildGetWarning), rtpatch::BuildGetWarningFn>);
static_assert(
    std::is_same_v<decltype(&RTPatchBuildGetErrorString), rtpatch::BuildGetErrorStringFn>);
static_assert(std::is_same_v<decltype(&RTPatchBuildClose), rtpatch::BuildCloseFn>);
