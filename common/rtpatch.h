// The interface of the difference engine's two libraries, pbld64.dll (build) and patchw64.dll
// (apply): the contract between the engine (diffengine/) and the pattern library's adapter
// (engine/). Both include this header; it includes neither, nor the library's public header.
// Entry points are looked up by name at run time. 64-bit little-endian layouts; texts are UTF-16
// (rtpatch::Char) unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(_WIN32)
#define RTPATCH_EXPORT extern "C" __declspec(dllexport)
#else
#define RTPATCH_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace rtpatch {

// A UTF-16 code unit: wchar_t on Windows, where it is 2 bytes, char16_t elsewhere (wchar_t is 4
// bytes there). The library's NolChar is the same type, so paths pass through unconverted.
#if defined(_WIN32)
using Char = wchar_t;
#else
using Char = char16_t;
#endif
static_assert(sizeof(Char) == 2);

// The libraries, named exactly so on every platform: the host names only their folder.
inline constexpr const char *kBuildLibraryName = "pbld64.dll";
inline constexpr const char *kApplyLibraryName = "patchw64.dll";

// ---- Records ------------------------------------------------------------------------------

// The old and new files of one compare.
struct SystemsRecord {
    uint32_t size;  // sizeof(SystemsRecord), 32
    uint32_t oldCount;
    const Char *const *oldPaths;
    uint32_t newCount;
    uint32_t alignment;
    const Char *const *newPaths;
};
static_assert(sizeof(SystemsRecord) == 32);
static_assert(offsetof(SystemsRecord, oldPaths) == 8);
static_assert(offsetof(SystemsRecord, newCount) == 16);
static_assert(offsetof(SystemsRecord, newPaths) == 24);

// One warning of the build channel.
struct WarningRecord {
    uint32_t size;        // set to sizeof(WarningRecord), 16, by the caller
    uint32_t hasWarning;  // non-zero when a warning was returned
    const Char *text;
};
static_assert(sizeof(WarningRecord) == 16);

// ---- Callbacks ----------------------------------------------------------------------------

// Build progress: 0 (nothing done) .. kProgressComplete, never decreasing. Return 0 to go on,
// kProgressCancel to cancel.
using ProgressFn = int32_t (*)(uint32_t value);
inline constexpr uint32_t kProgressComplete = 32768;
inline constexpr int32_t kProgressCancel = 1;

// Apply messages: a message number and narrow text; returns narrow text, "" for any message the
// caller has nothing to say to.
using MessageFn = const char *(*)(uint32_t id, const char *text);
// Carries the entry name given at build time, in the ANSI code page, during a listing.
inline constexpr uint32_t kMessageEntryName = 7;
// Asks the code page of narrow texts; the caller answers "ANSI".
inline constexpr uint32_t kMessageCodePage = 12;
// A message the caller answers with a null pointer instead of text. (This engine sends neither
// 12 nor 13; a caller answers both as the interface prescribes.)
inline constexpr uint32_t kMessageAnsweredNull = 13;

// ---- Values the caller passes -------------------------------------------------------------

// RTPatchBuildSetPatchVersion: the version of the build calls' command set.
inline constexpr int32_t kPatchVersion = 500;
// RTPatchBuildSetFormat: the one difference-file format.
inline constexpr int32_t kFormat = 0;

// RTPatchBuildWriteHeader's feature flags: the sum of four features (diffengine/FORMAT.md).
inline constexpr uint32_t kFeatureUnicodeNames = 0x20000;  // texts are UTF-16 at the calls
inline constexpr uint32_t kFeatureStrongHashes = 0x40;     // old and new contents are hashed
inline constexpr uint32_t kFeatureHeaderChecksum = 0x20;   // the header ends in a checksum
inline constexpr uint32_t kFeatureSingleFile = 0x04;       // one old and one new file
inline constexpr uint32_t kHeaderFeatures = 0x20064;
static_assert((kFeatureUnicodeNames | kFeatureStrongHashes | kFeatureHeaderChecksum |
               kFeatureSingleFile) == kHeaderFeatures);
// RTPatchBuildWriteHeader's checksum width: required as 8, the width the header checksum had
// before the format fixed it (at 4 bytes).
inline constexpr uint32_t kHeaderChecksumWidth = 8;
// RTPatchBuildWriteHeader's reserved value; its five reserved pointers are null.
inline constexpr uint32_t kHeaderReserved = 0;

// RTPatchBuildCompareFiles's options word: the two build switches, each a trade of build time
// and memory against patch size (diffengine/core/PAYLOAD.md). Both, either or neither.
inline constexpr uint32_t kOptionThoroughMatcher = 0x200;  // suffix-array index, longest matches
inline constexpr uint32_t kOptionStrongEntropy = 5;        // every entropy coder, the smallest

// RTPatchBuildCompareFiles's reserved arguments take exactly these values; others are refused.
inline constexpr int32_t kCompareReservedMinusOne = -1;  // the first two
inline constexpr int32_t kCompareReservedZero = 0;       // the third, sixth and seventh
// (the fourth and fifth are null pointers)

// ---- Return values ------------------------------------------------------------------------

// RTPatchBuildOpen when no channel could be opened.
inline constexpr int32_t kNoChannel = -1;

// RTPatchBuild* results (RTPatchBuildOpen gives a channel instead). The pattern library tells
// kCancelled, kReadFailed, kCreateFailed, kWriteFailed, kRenameFailed and kOutOfMemory apart; the
// rest reach it as a generic failure.
enum class BuildCode : int32_t {
    kOk = 0,
    kBadArgument = 1,         // null pointer, wrong record size, an argument value not accepted
    kUnknownChannel = 2,      // the channel is not open
    kReadFailed = 3,          // the old or the new file cannot be opened or read
    kOutOfOrder = 4,          // compare before the header, or a second compare on one channel
    kFileCount = 5,           // not exactly one old and one new file
    kUnsupportedValue = 6,    // header values, patch version or format other than the accepted
    kUnsupportedOptions = 7,  // option bits other than kOptionThoroughMatcher, kOptionStrongEntropy
    kFileTooLarge = 8,        // the old or the new file is larger than the format carries
    kBadName = 10,            // entry name or file name that the difference file cannot carry
    kCreateFailed = 15,       // the difference file cannot be created (temporary name)
    kWriteFailed = 16,        // writing the difference file failed
    kOutOfMemory = 19,
    kInternal = 20,      // the engine failed unexpectedly
    kRenameFailed = 35,  // the finished file could not be renamed into place
    kCloseRetry = -2,    // close did not finish yet (rename failed); call close again
    kCancelled = -3,     // the progress function asked to stop
};

// RTPatchApply32W results.
enum class ApplyCode : int32_t {
    kOk = 0,
    kBadCommandLine = 1,  // null, overlong or malformed command line; null message function
    kOldMissing = 4,      // the old file is not in the folder
    kDiffMissing = 6,     // the difference file does not exist
    kReadFailed = 7,      // the old or the difference file exists but cannot be opened or read
    kDiffCorrupt = 8,     // malformed difference file, or its payload does not give the new file
    kUnsupportedVersion = 9,  // a difference file of a format version or feature set not known
    kWriteFailed = 18,        // the new file cannot be created or written (temporary name)
    kOutOfMemory = 19,
    kInternal = 20,      // an unexpected failure inside the engine
    kRenameFailed = 29,  // the new file could not be renamed into place
    kOldMismatch = 36,   // the old file's size or strong hash differs from the build's
};

constexpr int32_t Value(BuildCode code) {
    return static_cast<int32_t>(code);
}
constexpr int32_t Value(ApplyCode code) {
    return static_cast<int32_t>(code);
}

// The interface has four more codes for an old file that cannot be had, which this engine never
// returns (it says kOldMissing); a caller takes all five alike.
inline constexpr int32_t kOldMissingCodes[] = {Value(ApplyCode::kOldMissing), 5, 12, 15, 17};

// ---- Entry points -------------------------------------------------------------------------

using BuildOpenFn = int32_t (*)();
using BuildSetPatchVersionFn = int32_t (*)(int32_t version);
using BuildSetFormatFn = int32_t (*)(int32_t channel, int32_t format);
using BuildWriteHeaderFn = int32_t (*)(int32_t channel, const Char *diffPath, uint32_t features,
                                       uint32_t checksumWidth, uint32_t reserved, void *reserved1,
                                       void *reserved2, void *reserved3, void *reserved4,
                                       void *reserved5);
using BuildCompareFilesFn = int32_t (*)(int32_t channel, ProgressFn progress, const Char *diffPath,
                                        const SystemsRecord *systems, const Char *entryName,
                                        int32_t reservedMinusOne1, int32_t reservedMinusOne2,
                                        int32_t reservedZero1, void *reservedNull1,
                                        void *reservedNull2, int32_t reservedZero2,
                                        int32_t reservedZero3, uint32_t options);
using BuildGetWarningFn = int32_t (*)(int32_t channel, WarningRecord *warning);
using BuildGetErrorStringFn = const Char *(*)(int32_t channel);
using BuildCloseFn = int32_t (*)(int32_t channel);
// `wait` is passed as 0.
using Apply32WFn = int32_t (*)(const Char *commandLine, MessageFn message, int32_t wait);

// The eight entry points of pbld64.dll that a build calls, in the order of a build; all are
// required.
struct BuildEntryPoints {
    BuildOpenFn open = nullptr;
    BuildCloseFn close = nullptr;
    BuildWriteHeaderFn writeHeader = nullptr;
    BuildSetFormatFn setFormat = nullptr;
    BuildCompareFilesFn compareFiles = nullptr;
    BuildGetErrorStringFn getErrorString = nullptr;
    BuildGetWarningFn getWarning = nullptr;
    BuildSetPatchVersionFn setPatchVersion = nullptr;
};

// Looks every build entry point up by name through `lookup` (a callable taking the symbol's name
// and giving its address, null when missing); false when any one is missing.
template <class Lookup>
bool FindBuildEntryPoints(Lookup &&lookup, BuildEntryPoints *out) {
    BuildEntryPoints found;
    auto resolve = [&](const char *name, auto *fn) {
        *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(lookup(name));
    };
    resolve("RTPatchBuildOpen", &found.open);
    resolve("RTPatchBuildClose", &found.close);
    resolve("RTPatchBuildWriteHeader", &found.writeHeader);
    resolve("RTPatchBuildSetFormat", &found.setFormat);
    resolve("RTPatchBuildCompareFiles", &found.compareFiles);
    resolve("RTPatchBuildGetErrorString", &found.getErrorString);
    resolve("RTPatchBuildGetWarning", &found.getWarning);
    resolve("RTPatchBuildSetPatchVersion", &found.setPatchVersion);
    *out = found;
    return found.open && found.close && found.writeHeader && found.setFormat &&
           found.compareFiles && found.getErrorString && found.getWarning && found.setPatchVersion;
}

// The one entry point of patchw64.dll through `lookup`; null when missing.
template <class Lookup>
Apply32WFn FindApplyEntryPoint(Lookup &&lookup) {
    return reinterpret_cast<Apply32WFn>(lookup("RTPatchApply32W"));
}

}  // namespace rtpatch
