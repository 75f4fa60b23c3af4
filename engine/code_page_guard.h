// The guards around every call into the difference engine: the engine may leave the process's
// file-API code page switched between ANSI and OEM, and may raise exceptions or hardware faults.
#pragma once

#include "nolpatch/nolpatch.h"
#include "platform/platform.h"

namespace nol {

// The two lines of one guarded call: the mode the engine left behind, then what is done.
struct CodePageLines {
    const char *oemLeftBehind;
    const char *ansiLeftBehind;
};

inline constexpr CodePageLines kWriteHeaderLines = {
    "Code page changed to OEM after calling RTPatchBuildWriteHeader(). Change it to ANSI.",
    "Code page changed to ANSI after calling RTPatchBuildWriteHeader(). Change it to OEM."};
inline constexpr CodePageLines kCompareFilesLines = {
    "Code page changed to OEM after calling RTPatchBuildCompareFiles(). Change it to ANSI.",
    "Code page changed to ANSI after calling RTPatchBuildCompareFiles(). Change it to OEM."};
inline constexpr CodePageLines kApplyLines = {
    "Code page changed to OEM after calling RTPatch Apply API. Change it to ANSI.",
    "Code page changed to ANSI after calling RTPatch Apply API. Change it to OEM."};

// Records the mode before the first engine call of an operation (and says which it is), and puts
// it back after each call.
class CodePageGuard {
  public:
    CodePageGuard(UserCallback callback, void *userData);

    // After a guarded call: puts the recorded mode back and reports it when it had changed.
    void check(const CodePageLines &lines) const;
    // After an exception or fault: puts the recorded mode back without a line.
    void restore() const;

  private:
    // True when the mode had changed (and has been put back).
    bool putBack() const;

    UserCallback callback_;
    void *userData_;
    bool ansi_;
};

// Runs one engine call under the fault guard. False when it raised an exception or a hardware
// fault; the recorded mode is then back. A fault abandons the frames inside `call` without
// unwinding them, so `call` holds nothing that needs a destructor: it calls the engine and
// stores the result.
template <class Call>
bool CallEngine(const CodePageGuard &guard, Call &&call) {
    if (platform::Guarded(call)) return true;
    guard.restore();
    return false;
}

}  // namespace nol
