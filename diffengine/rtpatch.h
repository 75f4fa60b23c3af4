// The interface of the difference engine's two libraries, pbld64.dll (build) and patchw64.dll
// (apply), as the pattern library calls them. Entry points are looked up by name at run time.
// 64-bit little-endian layouts; texts are UTF-16 (NolChar) unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nolpatch/nolpatch.h"

#if defined(_WIN32)
#define RTPATCH_EXPORT extern "C" __declspec(dllexport)
#else
#define RTPATCH_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace rtpatch {

// The old and new files of one compare.
struct SystemsRecord {
    uint32_t size;  // 32
    uint32_t oldCount;
    const NolChar *const *oldPaths;
    uint32_t newCount;
    uint32_t alignment;
    const NolChar *const *newPaths;
};
static_assert(sizeof(SystemsRecord) == 32);
static_assert(offsetof(SystemsRecord, oldPaths) == 8);
static_assert(offsetof(SystemsRecord, newCount) == 16);
static_assert(offsetof(SystemsRecord, newPaths) == 24);

// One warning of the build channel.
struct WarningRecord {
    uint32_t size;        // set to 16 by the caller
    uint32_t hasWarning;  // non-zero when a warning was returned
    const NolChar *text;
};
static_assert(sizeof(WarningRecord) == 16);

// Build progress: 0 (nothing done) .. 32768 (complete), never decreasing. Return 0 to go on,
// 1 to cancel.
using ProgressFn = int32_t (*)(uint32_t value);

// Apply messages: a message number and narrow text; returns narrow text. The caller answers
// "ANSI" to 12, null to 13 and "" otherwise; message 7 carries the entry name (ANSI).
using MessageFn = const char *(*)(uint32_t id, const char *text);

inline constexpr int32_t kNoChannel = -1;
inline constexpr int32_t kBuildCancelled = -3;
inline constexpr int32_t kCloseRetry = -2;

inline constexpr uint32_t kMessageEntryName = 7;
inline constexpr uint32_t kMessageCodePage = 12;
inline constexpr uint32_t kMessageQuery13 = 13;

// Values the library passes.
inline constexpr int32_t kPatchVersion = 500;
inline constexpr uint32_t kHeaderFlags = 0x20064;
inline constexpr uint32_t kHeaderValue8 = 8;
inline constexpr uint32_t kOptionSwitchA = 0x200;
inline constexpr uint32_t kOptionSwitchB = 5;

using BuildOpenFn = int32_t (*)();
using BuildSetPatchVersionFn = int32_t (*)(int32_t version);
using BuildSetFormatFn = int32_t (*)(int32_t channel, int32_t format);
using BuildWriteHeaderFn = int32_t (*)(int32_t channel, const NolChar *diffPath, uint32_t flags,
                                       uint32_t value8, uint32_t value0, void *r1, void *r2,
                                       void *r3, void *r4, void *r5);
using BuildCompareFilesFn = int32_t (*)(int32_t channel, ProgressFn progress,
                                        const NolChar *diffPath, const SystemsRecord *systems,
                                        const NolChar *entryName, int32_t m1a, int32_t m1b,
                                        int32_t z0, void *n1, void *n2, int32_t z1, int32_t z2,
                                        uint32_t options);
using BuildGetWarningFn = int32_t (*)(int32_t channel, WarningRecord *warning);
using BuildGetErrorStringFn = const NolChar *(*)(int32_t channel);
using BuildCloseFn = int32_t (*)(int32_t channel);
using Apply32WFn = int32_t (*)(const NolChar *commandLine, MessageFn message, int32_t wait);

}  // namespace rtpatch
