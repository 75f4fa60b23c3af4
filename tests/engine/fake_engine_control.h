// The script and the record shared between a test executable and the test doubles of the
// difference engine (fake pbld64.dll / patchw64.dll). The state lives in the executable, which
// exports FakeEngineHostState(); each double looks it up in the process on every call, so a test
// sets the script before the adapter loads a double and reads the record afterwards, and the
// counts of loads and unloads survive the doubles themselves. Plain C structures: the doubles
// are built without the sanitizers of the executable.
#pragma once

#include <stdint.h>

#include "nolpatch/nolpatch.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kFakePathUnits = 300,
    kFakeCommandUnits = 4200,
    kFakeTextUnits = 128,
    kFakeEntryNameBytes = 600,
    kFakeMaxFiles = 3,
    kFakeMaxProgress = 16,
    kFakeMaxWarnings = 4,
    kFakeMaxCloses = 4,
    kFakeMaxApplies = 2,
};

/* How one engine call misbehaves after it has set the file-API mode. */
enum FakeFailure { kFakeNoFailure = 0, kFakeThrow = 1, kFakeAccessFault = 2 };
/* The file-API mode a call leaves behind. */
enum FakeMode { kFakeKeepMode = -1, kFakeLeaveOem = 0, kFakeLeaveAnsi = 1 };

typedef struct FakeCall {
    int32_t result;
    int32_t mode;    /* FakeMode */
    int32_t failure; /* FakeFailure */
} FakeCall;

typedef struct FakeEngineScript {
    FakeCall open; /* result: the channel */
    FakeCall writeHeader;
    FakeCall compare;
    FakeCall listing; /* RTPatchApply32W with " -j -i " */
    FakeCall apply;   /* RTPatchApply32W otherwise */
    /* Successive results of RTPatchBuildClose; 0 once they run out. */
    int32_t closeResults[kFakeMaxCloses];
    int32_t closeResultCount;
    /* Values the compare sends to the progress function; an answer of 1 makes it return -3. */
    uint32_t progress[kFakeMaxProgress];
    int32_t progressCount;
    /* Bytes the compare writes at the difference path when it succeeds; -1 writes nothing. */
    int32_t outputBytes;
    /* What RTPatchBuildGetWarning returns, one per call, and RTPatchBuildGetErrorString. */
    NolChar warnings[kFakeMaxWarnings][kFakeTextUnits];
    int32_t warningCount;
    NolChar errorString[kFakeTextUnits];
    int32_t hasErrorString;
    /* The entry name the listing sends as message 7; sent when sendEntryName is set. */
    char entryName[kFakeEntryNameBytes];
    int32_t sendEntryName;
} FakeEngineScript;

typedef struct FakeEngineRecord {
    int32_t buildLoads, buildUnloads, applyLoads, applyUnloads;
    /* One letter per unload, in order: b pbld64.dll, a patchw64.dll. */
    char unloads[32];
    /* One letter per build or apply call, in order: O open, V version, F format, H header,
       C compare, W warning, E error string, X close, A apply. */
    char calls[256];
    int32_t patchVersion;
    int32_t formatChannel, formatValue;
    int32_t headerChannel;
    NolChar headerPath[kFakePathUnits];
    uint32_t headerFlags, headerValue8, headerValue0;
    int32_t headerPointersNull;
    int32_t compareChannel;
    NolChar comparePath[kFakePathUnits];
    NolChar entryName[kFakeEntryNameBytes];
    int32_t entryNameNull;
    int32_t compareFixedArgumentsAsExpected; /* -1, -1, 0, null, null, 0, 0 */
    uint32_t options;
    int32_t progressFunctionGiven;
    uint32_t systemsSize, oldCount, newCount, systemsAlignment;
    NolChar oldPaths[kFakeMaxFiles][kFakePathUnits];
    NolChar newPaths[kFakeMaxFiles][kFakePathUnits];
    int32_t progressAnswers[kFakeMaxProgress];
    int32_t progressSent;
    uint32_t warningRecordSize;
    int32_t warningCalls;
    int32_t closeChannels[kFakeMaxCloses];
    int32_t closeCount;
    int32_t applyCount;
    NolChar commandLines[kFakeMaxApplies][kFakeCommandUnits];
    int32_t applyWait;
    int32_t messageFunctionGiven;
    /* The message function's answers to 12, 13 and 3 during the last apply. */
    char answer12[16];
    int32_t answer13Null;
    char answer3[16];
} FakeEngineRecord;

typedef struct FakeEngineState {
    FakeEngineScript script;
    FakeEngineRecord record;
} FakeEngineState;

/* Defined by the test executable (fake_engine_host.cpp). */
FakeEngineState *FakeEngineHostState(void);

#ifdef __cplusplus
}
#endif
