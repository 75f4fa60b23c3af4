// The fault guard: a structured-exception scope (seh_scope.S) around the call catches access
// violations and every other hardware or raised exception, a C++ try block the C++ exceptions.
#include <malloc.h>  // _resetstkoflw

#include "platform/win32/internal.h"

struct nol_seh_record {
    DWORD code;
};

extern "C" uint32_t nol_seh_scope(void (*fn)(void *), void *context, nol_seh_record *record);

namespace {

// The codes libgcc raises for its own C++ exceptions: they pass the scope untouched, on to the
// C++ handler in GuardedCall (or to whoever catches them inside fn). An MSVC C++ exception
// (0xE06D7363) from a foreign DLL is not among them: g++ cannot catch it, the scope does.
bool IsGccException(DWORD code) {
    return code == 0x20474343u || code == 0x21474343u || code == 0x22474343u;
}

}  // namespace

// Called by __C_specific_handler for an exception raised inside the scope; runs on the stack of
// the fault, which after a stack overflow is nearly exhausted: no more than a few words here.
extern "C" LONG nol_seh_filter(EXCEPTION_POINTERS *exception, void *frame) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (IsGccException(code)) return EXCEPTION_CONTINUE_SEARCH;
    nol_seh_record *record = *reinterpret_cast<nol_seh_record **>(static_cast<char *>(frame) + 32);
    record->code = code;
    return EXCEPTION_EXECUTE_HANDLER;
}

namespace nol::platform {

bool GuardedCall(void (*fn)(void *context), void *context) {
    if (fn == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        nol_seh_record record = {};
        if (nol_seh_scope(fn, context, &record) == 0) return true;
        // The guard page that caught the overflow is used up: put it back for the next one.
        if (record.code == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace nol::platform
