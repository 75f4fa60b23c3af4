// Test-side helpers for the engine doubles: where each variant lives, and a reset to a script
// under which every call succeeds.
#pragma once

#include <cstring>
#include <string>

#include "fake_engine_control.h"
#include "support/wide.h"

namespace nol::test {

// Folders holding the doubles (set by the build): complete pbld64.dll and patchw64.dll; a
// pbld64.dll without RTPatchBuildGetWarning; a patchw64.dll without RTPatchApply32W; only one
// of the two libraries.
struct FakeEngineFolders {
    static std::string Complete() { return NOL_FAKE_ENGINE_DIR; }
    static std::string WithoutGetWarning() { return NOL_FAKE_NO_WARNING_DIR; }
    static std::string WithoutApply32W() { return NOL_FAKE_NO_APPLY32W_DIR; }
    static std::string BuildOnly() { return NOL_FAKE_BUILD_ONLY_DIR; }
    static std::string ApplyOnly() { return NOL_FAKE_APPLY_ONLY_DIR; }
};

inline FakeEngineState &Fake() {
    return *FakeEngineHostState();
}
inline FakeEngineScript &Script() {
    return Fake().script;
}
inline FakeEngineRecord &Record() {
    return Fake().record;
}

// Every call succeeds, the compare writes 16 bytes and the listing names a.ptn;b.ptn. The
// record is cleared except for the counts of loads and unloads, which tests compare before and
// after.
inline void ResetFakeEngine() {
    FakeEngineRecord &record = Record();
    const FakeEngineRecord counts = record;
    std::memset(&Fake(), 0, sizeof(FakeEngineState));
    record.buildLoads = counts.buildLoads;
    record.buildUnloads = counts.buildUnloads;
    record.applyLoads = counts.applyLoads;
    record.applyUnloads = counts.applyUnloads;
    FakeEngineScript &script = Script();
    for (FakeCall *call :
         {&script.open, &script.writeHeader, &script.compare, &script.listing, &script.apply}) {
        *call = FakeCall{0, kFakeKeepMode, kFakeNoFailure};
    }
    script.open.result = 7;
    script.outputBytes = 16;
    std::strcpy(script.entryName, "a.ptn;b.ptn");
    script.sendEntryName = 1;
}

inline void SetFakeText(NolChar *target, const std::string &utf8) {
    const WString wide = W(utf8);
    std::memcpy(target, wide.c_str(), (wide.size() + 1) * sizeof(NolChar));
}

inline std::string Text(const NolChar *wide) {
    return U8(WString(wide));
}

}  // namespace nol::test
