// A test double of the difference engine: pbld64.dll when built with FAKE_BUILD_LIBRARY,
// patchw64.dll with FAKE_APPLY_LIBRARY. It does what the test's script says (return codes, a
// switched file-API mode, a thrown exception, an access fault, progress values, warnings, an entry
// name) and records what it was called with. The script and the record live in the test
// executable (fake_engine_control.h); FAKE_WITHOUT_GET_WARNING and FAKE_WITHOUT_APPLY32W leave
// one entry point out.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/rtpatch.h"
#include "fake_engine_control.h"

namespace {

// A symbol the test executable exports.
void *HostSymbol(const char *name) {
#if defined(_WIN32)
    // A null module name means the executable of the process, not this library, so the executable
    // has to export the symbol.
    return reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(nullptr), name));
#else
    return dlsym(RTLD_DEFAULT, name);
#endif
}

// The pointer is looked up on each call and is null in a process that does not export the
// function; callers test for that before they touch the script or the record.
FakeEngineState *State() {
    using HostStateFn = FakeEngineState *(*)();
    auto fn = reinterpret_cast<HostStateFn>(HostSymbol("FakeEngineHostState"));
    return fn != nullptr ? fn() : nullptr;
}

// No NUL is written after the letter: the array must be zeroed beforehand, as ResetFakeEngine()
// does. The last element stays 0, so unloads[32] holds 31 letters and later ones are dropped.
template <size_t N>
void Append(char (&letters)[N], char letter) {
    const size_t used = std::strlen(letters);
    if (used + 1 < N) letters[used] = letter;
}

// The helpers are marked maybe_unused because each build compiles one library's entry points, and
// the FAKE_WITHOUT_ variants leave out one more.
[[maybe_unused]] void Note(FakeEngineState *state, char call) {
    Append(state->record.calls, call);
}

// The units include the NUL, so a field of 300 keeps at most 299 and cuts the rest. A null source
// is stored as an empty string.
[[maybe_unused]] void CopyWide(NolChar *target, size_t units, const NolChar *source) {
    size_t n = 0;
    for (; source != nullptr && source[n] != 0 && n + 1 < units; ++n) target[n] = source[n];
    target[n] = 0;
}

// Null is written as "(null)", which keeps it apart from an empty answer in the record.
[[maybe_unused]] void CopyNarrow(char *target, size_t bytes, const char *source) {
    std::snprintf(target, bytes, "%s", source != nullptr ? source : "(null)");
}

// Sets the mode the script asks for, then fails as it asks. The fault is a real one: a store
// through a null pointer that the compiler cannot see coming.
[[maybe_unused]] void Misbehave(const FakeCall &call) {
    // The mode is switched before the failure, so a call that throws or faults also leaves the
    // changed mode behind for the adapter to deal with.
    if (call.mode != kFakeKeepMode) {
#if defined(_WIN32)
        // The real process-wide setting, as a foreign engine would switch it.
        if (call.mode != 0) {
            ::SetFileApisToANSI();
        } else {
            ::SetFileApisToOEM();
        }
#else
        using SetModeFn = void (*)(int);
        // Outside Windows the mode is held by the platform layer in the executable, so it is
        // switched through an exported function; without that export the mode stays.
        auto setMode = reinterpret_cast<SetModeFn>(HostSymbol("nol_platform_set_file_apis_ansi"));
        if (setMode != nullptr) setMode(call.mode);
#endif
    }
    if (call.failure == kFakeThrow) throw std::runtime_error("thrown inside the engine");
    if (call.failure == kFakeAccessFault) {
        // The optimiser may drop a store it can prove goes through null; hide the pointer.
        int *target = nullptr;
        // The empty assembly claims to read and change the pointer, so the compiler can no longer
        // assume it is null.
        asm volatile("" : "+r"(target));
        *static_cast<volatile int *>(target) = 1;
    }
}

// The library's path form ('\' separators, UTF-16) as a file-system name (UTF-8, '/').
[[maybe_unused]] std::string FileSystemName(const NolChar *path) {
    std::string out;
    for (size_t i = 0; path != nullptr && path[i] != 0; ++i) {
        uint32_t c = path[i];
        if (c == '\\') c = '/';
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    // As the platform layer does (and Win32): "update." names the file "update".
    while (out.size() > 1 && out.back() == '.' && out[out.size() - 2] != '/' &&
           out[out.size() - 2] != '.') {
        // One dot goes at most: a name ending in "/." or ".." is left alone, since those stand for
        // folders.
        out.pop_back();
    }
    return out;
}

// The comparison stops at the NUL of the text, because it matches no letter of the pattern, so
// nothing behind the text is read. A null or empty text contains nothing.
[[maybe_unused]] bool Contains(const NolChar *text, const char *ascii) {
    const size_t n = std::strlen(ascii);
    for (size_t i = 0; text != nullptr && text[i] != 0; ++i) {
        size_t k = 0;
        while (k < n && text[i + k] == static_cast<NolChar>(ascii[k])) ++k;
        if (k == n) return true;
    }
    return false;
}

// A negative count leaves the disk untouched, while 0 creates an empty file or truncates an
// existing one. A file that cannot be opened is skipped without notice, and the compare still
// returns its scripted result.
[[maybe_unused]] void WriteOutput(const NolChar *path, int32_t bytes) {
    if (bytes < 0) return;
    std::FILE *file = std::fopen(FileSystemName(path).c_str(), "wb");
    if (file == nullptr) return;
    for (int32_t i = 0; i < bytes; ++i) std::fputc('d', file);
    std::fclose(file);
}

#if defined(FAKE_BUILD_LIBRARY)
// This runs when the loader maps the library, before an entry point can be called. Loading a
// library that is still held does not run it again, so the count shows real loads.
__attribute__((constructor)) void OnLoad() {
    if (FakeEngineState *state = State()) ++state->record.buildLoads;
}
__attribute__((destructor)) void OnUnload() {
    if (FakeEngineState *state = State()) {
        ++state->record.buildUnloads;
        Append(state->record.unloads, 'b');
    }
}
#else
__attribute__((constructor)) void OnLoad() {
    if (FakeEngineState *state = State()) ++state->record.applyLoads;
}
__attribute__((destructor)) void OnUnload() {
    if (FakeEngineState *state = State()) {
        ++state->record.applyUnloads;
        Append(state->record.unloads, 'a');
    }
}
#endif

}  // namespace

#if defined(FAKE_BUILD_LIBRARY)

RTPATCH_EXPORT int32_t RTPatchBuildOpen() {
    FakeEngineState *state = State();
    if (state == nullptr) return 1;
    // The letter is noted before the call misbehaves, so a call that throws or faults still
    // appears in the record. The other entry points keep this order.
    Note(state, 'O');
    Misbehave(state->script.open);
    return state->script.open.result;
}

RTPATCH_EXPORT int32_t RTPatchBuildSetPatchVersion(int32_t version) {
    if (FakeEngineState *state = State()) {
        Note(state, 'V');
        state->record.patchVersion = version;
    }
    return 0;
}

RTPATCH_EXPORT int32_t RTPatchBuildSetFormat(int32_t channel, int32_t format) {
    if (FakeEngineState *state = State()) {
        Note(state, 'F');
        state->record.formatChannel = channel;
        state->record.formatValue = format;
    }
    return 0;
}

RTPATCH_EXPORT int32_t RTPatchBuildWriteHeader(int32_t channel, const NolChar *diffPath,
                                               uint32_t flags, uint32_t value8, uint32_t value0,
                                               void *r1, void *r2, void *r3, void *r4, void *r5) {
    FakeEngineState *state = State();
    if (state == nullptr) return 0;
    FakeEngineRecord &record = state->record;
    Note(state, 'H');
    record.headerChannel = channel;
    CopyWide(record.headerPath, kFakePathUnits, diffPath);
    record.headerFlags = flags;
    record.headerValue8 = value8;
    record.headerValue0 = value0;
    record.headerPointersNull =
        r1 == nullptr && r2 == nullptr && r3 == nullptr && r4 == nullptr && r5 == nullptr;
    Misbehave(state->script.writeHeader);
    return state->script.writeHeader.result;
}

// The arguments are recorded first, then progress is sent, then the output is written, and the
// scripted failure comes last. A test can therefore read the arguments after a cancelled or failed
// compare too.
RTPATCH_EXPORT int32_t RTPatchBuildCompareFiles(int32_t channel, rtpatch::ProgressFn progress,
                                                const NolChar *diffPath,
                                                const rtpatch::SystemsRecord *systems,
                                                const NolChar *entryName, int32_t m1a, int32_t m1b,
                                                int32_t z0, void *n1, void *n2, int32_t z1,
                                                int32_t z2, uint32_t options) {
    FakeEngineState *state = State();
    if (state == nullptr) return 0;
    FakeEngineRecord &record = state->record;
    const FakeEngineScript &script = state->script;
    Note(state, 'C');
    record.compareChannel = channel;
    CopyWide(record.comparePath, kFakePathUnits, diffPath);
    // CopyWide() stores null as an empty string, so the null case needs its own flag.
    record.entryNameNull = entryName == nullptr;
    CopyWide(record.entryName, kFakeEntryNameBytes, entryName);
    record.compareFixedArgumentsAsExpected =
        m1a == -1 && m1b == -1 && z0 == 0 && n1 == nullptr && n2 == nullptr && z1 == 0 && z2 == 0;
    record.options = options;
    record.progressFunctionGiven = progress != nullptr;
    if (systems != nullptr) {
        record.systemsSize = systems->size;
        record.oldCount = systems->oldCount;
        record.newCount = systems->newCount;
        record.systemsAlignment = systems->alignment;
        // The counts above are stored in full, but paths beyond kFakeMaxFiles are not copied.
        for (uint32_t i = 0; i < systems->oldCount && i < kFakeMaxFiles; ++i) {
            CopyWide(record.oldPaths[i], kFakePathUnits, systems->oldPaths[i]);
        }
        for (uint32_t i = 0; i < systems->newCount && i < kFakeMaxFiles; ++i) {
            CopyWide(record.newPaths[i], kFakePathUnits, systems->newPaths[i]);
        }
    }
    // A script with progress values needs a caller that passes a progress function.
    for (int32_t i = 0; i < script.progressCount && i < kFakeMaxProgress; ++i) {
        const int32_t answer = progress(script.progress[i]);
        record.progressAnswers[i] = answer;
        record.progressSent = i + 1;
        // An answer of 1 ends the compare at once: no output is written and the scripted result
        // and failure are not used. progressSent already includes the value that was refused.
        if (answer == 1) return rtpatch::Value(rtpatch::BuildCode::kCancelled);
    }
    // A compare scripted to fail in either way leaves no file at the difference path.
    if (script.compare.result == 0 && script.compare.failure == kFakeNoFailure) {
        WriteOutput(diffPath, script.outputBytes);
    }
    Misbehave(script.compare);
    return script.compare.result;
}

#if !defined(FAKE_WITHOUT_GET_WARNING)
RTPATCH_EXPORT int32_t RTPatchBuildGetWarning(int32_t /*channel*/,
                                              rtpatch::WarningRecord *warning) {
    FakeEngineState *state = State();
    if (state == nullptr) return 0;
    Note(state, 'W');
    FakeEngineRecord &record = state->record;
    record.warningRecordSize = warning->size;
    // The counter goes on after the warnings run out, and hasWarning = 0 then ends the caller's
    // loop. With warningCount 2, calls 0 and 1 get a text and call 2 gets none. The text points
    // into the script, so it is valid until the script is changed.
    const int32_t index = record.warningCalls++;
    if (index < state->script.warningCount && index < kFakeMaxWarnings) {
        warning->hasWarning = 1;
        warning->text = state->script.warnings[index];
    } else {
        warning->hasWarning = 0;
        warning->text = nullptr;
    }
    return 0;
}
#endif

RTPATCH_EXPORT const NolChar *RTPatchBuildGetErrorString(int32_t /*channel*/) {
    FakeEngineState *state = State();
    if (state == nullptr) return nullptr;
    Note(state, 'E');
    return state->script.hasErrorString ? state->script.errorString : nullptr;
}

RTPATCH_EXPORT int32_t RTPatchBuildClose(int32_t channel) {
    FakeEngineState *state = State();
    if (state == nullptr) return 0;
    Note(state, 'X');
    FakeEngineRecord &record = state->record;
    // With closeResults {5} and a count of 1 the first close returns 5 and later ones 0.
    // closeCount keeps rising after the channel slots are full.
    const int32_t index = record.closeCount++;
    if (index < kFakeMaxCloses) record.closeChannels[index] = channel;
    return index < state->script.closeResultCount && index < kFakeMaxCloses
               ? state->script.closeResults[index]
               : 0;
}

#else  // the apply library

#if !defined(FAKE_WITHOUT_APPLY32W)
RTPATCH_EXPORT int32_t RTPatchApply32W(const NolChar *commandLine, rtpatch::MessageFn message,
                                       int32_t wait) {
    FakeEngineState *state = State();
    if (state == nullptr) return 0;
    Note(state, 'A');
    FakeEngineRecord &record = state->record;
    const FakeEngineScript &script = state->script;
    // Calls beyond the room are still counted, but their command lines are not kept.
    if (record.applyCount < kFakeMaxApplies) {
        CopyWide(record.commandLines[record.applyCount], kFakeCommandUnits, commandLine);
    }
    ++record.applyCount;
    record.applyWait = wait;
    record.messageFunctionGiven = message != nullptr;

    // Listing and apply share this entry point; the switches in the command line decide which
    // script is used and which entry name is sent.
    const bool listing = Contains(commandLine, " -j -i ");
    if (message != nullptr) {
        // The answer is copied before the next message is sent, as its storage belongs to the
        // message function.
        CopyNarrow(record.answer12, sizeof record.answer12, message(rtpatch::kMessageCodePage, ""));
        record.answer13Null = message(rtpatch::kMessageAnsweredNull, "") == nullptr;
        CopyNarrow(record.answer3, sizeof record.answer3, message(3, "working"));
        if (listing && script.sendEntryName) message(rtpatch::kMessageEntryName, script.entryName);
        // The apply run names the file it wrote; that is no entry name.
        if (!listing) message(rtpatch::kMessageEntryName, "~rn_new.ptn");
    }
    const FakeCall &call = listing ? script.listing : script.apply;
    // The failure comes after the messages, so a listing that fails has already delivered its
    // entry name.
    Misbehave(call);
    return call.result;
}
#endif

#endif
