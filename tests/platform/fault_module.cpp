// Stands in for foreign code loaded into the process: each function fails in one of the ways the
// fault guard has to survive.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <stdexcept>

#if defined(_WIN32)
#define MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

int Recurse(volatile char *caller, unsigned depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(caller != nullptr ? caller[0] + 1 : 0);
    if (depth == 0) return frame[0];
    return Recurse(frame, depth - 1) + frame[0];
}

}  // namespace

MODULE_EXPORT void module_count_call(void *context) {
    ++*static_cast<int *>(context);
}

// Null, but from a place the optimiser cannot see through: it would drop or rewrite a store
// through a pointer it knows to be null.
volatile int *volatile g_nullTarget = nullptr;

MODULE_EXPORT void module_write_through_null(void *) {
    *g_nullTarget = 1;
}

MODULE_EXPORT void module_throw(void *) {
    throw std::runtime_error("thrown inside the module");
}

MODULE_EXPORT void module_divide_by_zero(void *) {
    // Both operands volatile: GCC rewrites 1 / x without a division instruction.
    volatile int dividend = 1;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

MODULE_EXPORT void module_illegal_instruction(void *) {
    __builtin_trap();
}

#if defined(_WIN32)
// What an MSVC-built library throws: a C++ exception g++ code cannot catch, a structured
// exception to the guard.
MODULE_EXPORT void module_raise_msvc_exception(void *) {
    ::RaiseException(0xE06D7363u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// Faults that the module handles itself are never the guard's business.
MODULE_EXPORT void module_handle_own_exceptions(void *context) {
    try {
        throw std::runtime_error("caught inside the module");
    } catch (const std::exception &) {
        ++*static_cast<int *>(context);
    }
    if (::IsBadReadPtr(reinterpret_cast<const void *>(0x10), 1)) ++*static_cast<int *>(context);
}
#else
MODULE_EXPORT void module_bus_error(void *) {
    // A mapped page wholly past the end of its (empty) file raises SIGBUS when touched.
    const int file = memfd_create("nol-bus-error", MFD_CLOEXEC);
    void *page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0);
    close(file);
    volatile char byte = *static_cast<volatile char *>(page);
    (void)byte;
}
#endif

MODULE_EXPORT void module_overflow_stack(void *) {
    volatile unsigned depth = ~0u;
    Recurse(nullptr, depth);
}
