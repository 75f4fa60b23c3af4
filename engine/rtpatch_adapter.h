// RtPatchAdapter: the pipelines' way into the difference engine. It loads pbld64.dll and
// patchw64.dll from the library folder on first use, resolves their entry points for every
// operation, keeps the process's file-API code page as it found it around each engine call, and
// catches every exception and hardware fault raised inside the engine.
//
// One adapter serves one exported call. The process-wide state below (EngineState) is shared and
// unlocked: operations of this library must not overlap within one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/rtpatch.h"
#include "engine/library_module.h"
#include "nolpatch/nolpatch.h"
#include "util/text.h"

namespace nol {

// The host's paths go to the engine as they are.
static_assert(std::is_same_v<NolChar, rtpatch::Char>);

inline constexpr size_t kLibFolderUnits = 264;
inline constexpr size_t kEntryNameTextBytes = 260;
inline constexpr size_t kEngineTextBytes = 2048;

// What outlives one adapter: the engine's build progress function and message functions get no
// context from the engine, so they work through these.
struct EngineProcessState {
    // The callback and user data of the adapter constructed last; build progress goes there.
    UserCallback progressCallback;
    void *progressUserData;
    // The last percentage the build progress function forwarded; -1 until the first.
    int32_t lastBuildPercent;
    // The files of the current compare.
    rtpatch::SystemsRecord systems;
    // The last entry name delivered by message 7 (ANSI, at most 259 bytes).
    char entryNameText[kEntryNameTextBytes];
    // The engine's warning and error texts in the ANSI code page; the last byte stays 0.
    char ansiText[kEngineTextBytes];
};

EngineProcessState &EngineState();

// Result codes for the engine's return codes.
int32_t ApplyResultCode(int32_t engineCode);  // RTPatchApply32W, non-zero codes
int32_t BuildResultCode(int32_t lastCode);    // the last build call of a failed build

class RtPatchAdapter {
  public:
    // Copies and normalises `libFolder` (at most 260 characters, '/' becomes '\', one trailing
    // '\'); makes `callback` and `userData` the process's build progress target.
    RtPatchAdapter(UserCallback callback, void *userData, const NolChar *libFolder);
    // Frees pbld64.dll, then patchw64.dll, each if loaded.
    ~RtPatchAdapter();
    RtPatchAdapter(const RtPatchAdapter &) = delete;
    RtPatchAdapter &operator=(const RtPatchAdapter &) = delete;

    // Lists the names of the old files that the difference file was built from (its entry
    // name, split at ';', '/' turned into '\'). False when the engine could not list the file;
    // errorCode() then tells why (unchanged when a library did not load or lacks its entry
    // point). True when the engine listed it: `names` then holds the names, or is empty with
    // errorCode() ERR_GENERIC when they could not be parsed. `names` is cleared first; it owns
    // every name, so the caller has nothing to release.
    bool getFilenameFromDiffEntry(const NolChar *diffPath, std::vector<String> *names);

    // Applies the difference file to the old file in `folder`, which then holds the new file.
    bool applyDiffFile(const NolChar *diffPath, const NolChar *folder);

    // Has the engine write the difference file between the old and the new files, carrying
    // `entryName`. True when the file exists and is not empty. On false errorCode() holds the
    // result code, except after a library that did not load (then unchanged).
    bool buildDiffFile(int32_t oldCount, const NolChar *const *oldPaths, int32_t newCount,
                       const NolChar *const *newPaths, const NolChar *diffPath, bool compareOptionA,
                       bool compareOptionB, const NolChar *entryName);

    // The result code of the last failure; ERR_SUCCESS at construction.
    int32_t errorCode() const { return errorCode_; }
    // The normalised library folder.
    const NolChar *libFolder() const { return libFolder_; }

    // Splits an entry name at ';' ("a;b" and "a;b;" give two names, "a;;b" three with an empty
    // second one, "" none) and turns every '/' into '\'. False, with `names` empty, when memory
    // runs out.
    static bool parseEntryName(const NolChar *text, std::vector<String> *names);

    // The engine's message functions for the listing and for the apply; only the listing keeps
    // the entry name of message 7.
    static const char *listingCallback(uint32_t id, const char *text);
    static const char *applyCallback(uint32_t id, const char *text);
    // The engine's build progress function: 0..32768 becomes 50..100 percent.
    static int32_t buildProgressCallback(uint32_t value);

  private:
    struct BuildRun;

    // A prepared difference path: at most 260 characters and the NUL.
    static constexpr size_t kPreparedPathUnits = 261;

    bool loadLibrary(platform::LibraryModule &slot, const char *fileName,
                     const char *failureFormat);
    bool loadBuildLibrary();
    bool loadApplyLibrary();
    rtpatch::Apply32WFn resolveApply();
    bool prepareDiffPath(const NolChar *diffPath, NolChar *prepared);
    bool commandLineFits(const String &commandLine);
    int32_t runApply(rtpatch::Apply32WFn apply, const String &commandLine,
                     rtpatch::MessageFn messages, const char *exceptionLine);
    bool runBuild(BuildRun &run, const NolChar *diffPath, bool compareOptionA, bool compareOptionB,
                  const NolChar *entryName);
    bool copyPathLists(BuildRun &run);
    void reportEngineMessages(BuildRun &run);
    void closeChannelIgnoringResult(BuildRun &run);
    bool closeChannel(BuildRun &run);
    bool failBuild(const BuildRun &run);
    void log(int32_t level, const char *line);

    UserCallback callback_;
    void *userData_;
    NolChar libFolder_[kLibFolderUnits];
    platform::LibraryModule buildLib_;
    platform::LibraryModule applyLib_;
    int32_t errorCode_;
};

}  // namespace nol
