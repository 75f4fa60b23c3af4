// The platform layer over Linux: Windows path rules, Windows-1252 as the ANSI code page and the
// fault guard emulated with POSIX calls. UTF-16 paths become UTF-8 with '/' only at the moment a
// system call is made.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/file_api_mode.h"
#include "platform/platform.h"

namespace nol::platform {
namespace {

// Win32 codes that only this file produces; callers see them as "some other failure".
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorGenFailure = 31;

constexpr uint32_t kErrorDirNotEmpty = 145;

constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorInvalidFlags = 1004;
constexpr uint32_t kErrorCantResolveFilename = 1921;

thread_local uint32_t t_lastError = 0;

uint32_t ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
            return kErrorAccessDenied;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EINVAL:
            return kErrorInvalidParameter;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EEXIST:
            return kErrorAlreadyExists;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case ELOOP:
            return kErrorCantResolveFilename;
        case EROFS:
            return kErrorWriteProtect;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case EXDEV:
            return kErrorNotSameDevice;
        case EBUSY:
        case ETXTBSY:
            return kErrorSharingViolation;
        default:
            return kErrorGenFailure;
    }
}

void SetLastErrorFromErrno() {
    t_lastError = ErrorFromErrno(errno);
}

bool Exists(const std::string &osPath) {
    struct stat info;
    return stat(osPath.c_str(), &info) == 0;
}

// The folder part of an operating-system path ("." when it has none).
std::string ParentOf(const std::string &osPath) {
    size_t end = osPath.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const size_t slash = osPath.rfind('/', end);
    if (slash == std::string::npos) return ".";
    end = osPath.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : osPath.substr(0, end + 1);
}

// The last error after a call on `osPath` failed with `error`. As on Windows, a missing name is a
// missing file only when its folder exists, and a missing path otherwise.
void SetLastErrorForPath(int error, const std::string &osPath) {
    if (error == ENOENT && !Exists(ParentOf(osPath))) {
        t_lastError = kErrorPathNotFound;
        return;
    }
    t_lastError = ErrorFromErrno(error);
}

// Runs `body`, turning an allocation failure into `failure` with kErrorNotEnoughMemory: no
// exception leaves this layer.
template <class R, class Body>
R WithoutThrowing(R failure, Body &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        t_lastError = kErrorNotEnoughMemory;
        return failure;
    }
}

// ---- Fault injection ------------------------------------------------------------------------

std::atomic<uint64_t> g_failAt{0};
std::atomic<uint64_t> g_operations{0};

// Counts one file operation; false when the test switch says this one fails (as a full disk).
bool FileOperationAllowed() {
    const uint64_t n = g_operations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == g_failAt.load(std::memory_order_relaxed)) {
        t_lastError = kErrorDiskFull;
        return false;
    }
    return true;
}

// ---- UTF-16 and UTF-8 ---------------------------------------------------------------------

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

size_t Length(const NolChar *text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// The code point at text[*i], advancing *i past it. A lone surrogate reads as U+FFFD.
char32_t NextCodePoint(const NolChar *text, size_t count, size_t *i) {
    const char32_t unit = text[(*i)++];
    if (IsHighSurrogate(unit) && *i < count && IsLowSurrogate(text[*i])) {
        const char32_t low = text[(*i)++];
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) return kReplacementCharacter;
    return unit;
}

void AppendUtf8(std::string *out, char32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(String *out, char32_t cp) {
    if (cp < 0x10000) {
        out->push_back(static_cast<NolChar>(cp));
    } else {
        cp -= 0x10000;
        out->push_back(static_cast<NolChar>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<NolChar>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one UTF-8 sequence at text[*i]; an ill-formed byte reads as U+FFFD and is skipped
// alone, so that every later well-formed sequence still decodes.
char32_t NextUtf8(const unsigned char *text, size_t count, size_t *i) {
    const unsigned char lead = text[*i];
    size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++*i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    }
    bool wellFormed = length != 0 && *i + length <= count;
    for (size_t k = 1; wellFormed && k < length; ++k) {
        const unsigned char next = text[*i + k];
        wellFormed = (next & 0xC0) == 0x80;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (!wellFormed || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        return kReplacementCharacter;
    }
    *i += length;
    return cp;
}

String FromUtf8(const char *text, size_t count) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    String out;
    out.reserve(count);
    for (size_t i = 0; i < count;) AppendUtf16(&out, NextUtf8(bytes, count, &i));
    return out;
}

// Win32 drops trailing dots from the last step of a path, so "update." names the file "update";
// the difference path that gets a '.' appended for the engine relies on it. "." and ".." stay.
void DropTrailingDots(std::string *path) {
    const size_t start = path->find_last_of('/') + 1;  // 0 when there is no '/'
    const std::string_view last(path->data() + start, path->size() - start);
    if (last == "." || last == ".." || last.find_first_not_of('.') == std::string_view::npos) {
        return;
    }
    while (!path->empty() && path->back() == '.') path->pop_back();
}

// The name the operating system sees: UTF-8, '/' for '\'. Null for a null path.
std::optional<std::string> OsPath(const NolChar *path) {
    if (path == nullptr) {
        t_lastError = kErrorInvalidParameter;
        return std::nullopt;
    }
    const size_t count = Length(path);
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count;) {
        const char32_t cp = NextCodePoint(path, count, &i);
        AppendUtf8(&out, cp == u'\\' ? u'/' : cp);
    }
    DropTrailingDots(&out);
    return out;
}

// ---- Full paths ---------------------------------------------------------------------------

bool IsSeparator(NolChar c) {
    return c == u'\\' || c == u'/';
}

bool CurrentFolder(String *out) {
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            SetLastErrorFromErrno();
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    *out = FromUtf8(buffer.data(), std::strlen(buffer.data()));
    std::replace(out->begin(), out->end(), u'/', u'\\');
    return true;
}

// Lexical resolution of an absolute path: separators collapsed, "." dropped, ".." takes the
// previous step away (none at the root), '\' throughout.
String ResolveSteps(const String &path, bool keepTrailingSeparator) {
    String out;
    std::vector<size_t> stepStarts;
    const size_t n = path.size();
    for (size_t i = 0; i < n;) {
        while (i < n && IsSeparator(path[i])) ++i;
        const size_t begin = i;
        while (i < n && !IsSeparator(path[i])) ++i;
        const size_t length = i - begin;
        if (length == 0) break;
        if (length == 1 && path[begin] == u'.') continue;
        if (length == 2 && path[begin] == u'.' && path[begin + 1] == u'.') {
            if (!stepStarts.empty()) {
                out.resize(stepStarts.back());
                stepStarts.pop_back();
            }
            continue;
        }
        stepStarts.push_back(out.size());
        out.push_back(u'\\');
        out.append(path, begin, length);
    }
    if (out.empty() || keepTrailingSeparator) out.push_back(u'\\');
    return out;
}

// ---- Attributes ---------------------------------------------------------------------------

uint32_t AttributesOf(const struct stat &info, bool writable) {
    if (S_ISDIR(info.st_mode)) return kAttributeDirectory;
    // A FIFO, device or socket: never opened as a file (a FIFO would block its reader for good).
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return kAttributeDevice;
    return writable ? kAttributeNormal : kAttributeReadOnly;
}

// ---- Folder enumeration -------------------------------------------------------------------

struct Enumeration {
    DIR *dir = nullptr;
    bool dotDotPending = true;  // "." came with Open; ".." comes next, then the real entries

    Enumeration() = default;
    Enumeration(const Enumeration &) = delete;
    Enumeration &operator=(const Enumeration &) = delete;
    ~Enumeration() {
        if (dir != nullptr) closedir(dir);
    }
};

// "." (dots 1) or ".." (dots 2).
void SetDotEntry(DirectoryEntry *entry, size_t dots) {
    entry->name.assign(dots, u'.');
    entry->attributes = kAttributeDirectory;
}

// ---- Windows-1252 -------------------------------------------------------------------------

// 0x80..0x9F; the five bytes the code page leaves undefined stand for the C1 controls.
constexpr char16_t kHighControls1252[32] = {
    u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
    u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178',
};

constexpr int kDefaultChar = '?';

char16_t WideOfAnsi(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) return kHighControls1252[byte - 0x80];
    return byte;
}

// The 1252 byte of `cp`, or -1.
int AnsiOfCodePoint(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (int i = 0; i < 32; ++i) {
        if (kHighControls1252[i] == cp) return 0x80 + i;
    }
    return -1;
}

// Letters of 1252 that are a base letter and one combining mark.
struct Precombined {
    char16_t base;
    char16_t mark;
    unsigned char ansi;
};
constexpr Precombined kPrecombined[] = {
    {u'A', 0x0300, 0xC0}, {u'A', 0x0301, 0xC1}, {u'A', 0x0302, 0xC2}, {u'A', 0x0303, 0xC3},
    {u'A', 0x0308, 0xC4}, {u'A', 0x030A, 0xC5}, {u'C', 0x0327, 0xC7}, {u'E', 0x0300, 0xC8},
    {u'E', 0x0301, 0xC9}, {u'E', 0x0302, 0xCA}, {u'E', 0x0308, 0xCB}, {u'I', 0x0300, 0xCC},
    {u'I', 0x0301, 0xCD}, {u'I', 0x0302, 0xCE}, {u'I', 0x0308, 0xCF}, {u'N', 0x0303, 0xD1},
    {u'O', 0x0300, 0xD2}, {u'O', 0x0301, 0xD3}, {u'O', 0x0302, 0xD4}, {u'O', 0x0303, 0xD5},
    {u'O', 0x0308, 0xD6}, {u'S', 0x030C, 0x8A}, {u'U', 0x0300, 0xD9}, {u'U', 0x0301, 0xDA},
    {u'U', 0x0302, 0xDB}, {u'U', 0x0308, 0xDC}, {u'Y', 0x0301, 0xDD}, {u'Y', 0x0308, 0x9F},
    {u'Z', 0x030C, 0x8E}, {u'a', 0x0300, 0xE0}, {u'a', 0x0301, 0xE1}, {u'a', 0x0302, 0xE2},
    {u'a', 0x0303, 0xE3}, {u'a', 0x0308, 0xE4}, {u'a', 0x030A, 0xE5}, {u'c', 0x0327, 0xE7},
    {u'e', 0x0300, 0xE8}, {u'e', 0x0301, 0xE9}, {u'e', 0x0302, 0xEA}, {u'e', 0x0308, 0xEB},
    {u'i', 0x0300, 0xEC}, {u'i', 0x0301, 0xED}, {u'i', 0x0302, 0xEE}, {u'i', 0x0308, 0xEF},
    {u'n', 0x0303, 0xF1}, {u'o', 0x0300, 0xF2}, {u'o', 0x0301, 0xF3}, {u'o', 0x0302, 0xF4},
    {u'o', 0x0303, 0xF5}, {u'o', 0x0308, 0xF6}, {u's', 0x030C, 0x9A}, {u'u', 0x0300, 0xF9},
    {u'u', 0x0301, 0xFA}, {u'u', 0x0302, 0xFB}, {u'u', 0x0308, 0xFC}, {u'y', 0x0301, 0xFD},
    {u'y', 0x0308, 0xFF}, {u'z', 0x030C, 0x9E},
};

int PrecombinedAnsi(char32_t base, char16_t mark) {
    for (const Precombined &p : kPrecombined) {
        if (p.base == base && p.mark == mark) return p.ansi;
    }
    return -1;
}

// Hands each output byte of the conversion to `put`.
template <class Put>
void ConvertToAnsi(uint32_t flags, const NolChar *source, size_t count, Put &&put) {
    for (size_t i = 0; i < count;) {
        const char32_t cp = NextCodePoint(source, count, &i);
        if ((flags & kCompositeCheck) != 0 && i < count) {
            const int combined = PrecombinedAnsi(cp, source[i]);
            if (combined >= 0) {
                put(combined);
                ++i;
                continue;
            }
        }
        const int ansi = AnsiOfCodePoint(cp);
        put(ansi >= 0 ? ansi : kDefaultChar);
    }
}

// The common argument rules of the two conversions; false with the last error set.
bool CheckConversionArguments(const void *source, int sourceCount, const void *target,
                              int targetCount) {
    if (source == nullptr || sourceCount == 0 || sourceCount < -1 || targetCount < 0 ||
        (targetCount > 0 && target == nullptr)) {
        t_lastError = kErrorInvalidParameter;
        return false;
    }
    return true;
}

// ---- Fault guard --------------------------------------------------------------------------

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

struct GuardFrame {
    sigjmp_buf jump;
};

// The innermost guard of this thread, read by the signal handler: initial-exec so that the
// handler's access never allocates.
thread_local GuardFrame *t_guard __attribute__((tls_model("initial-exec"))) = nullptr;

// The handlers are process-wide: the first active guard installs them and the last one puts
// back what was there before.
struct FaultHandlerState {
    std::mutex mutex;
    int users = 0;
    struct sigaction previous[kFaultSignalCount] = {};
};
constinit FaultHandlerState g_faultHandlers;

// The handler that was in place for `signal` before the guard, for faults that are not ours.
void ForwardToPrevious(int signal, siginfo_t *info, void *context) {
    size_t index = 0;
    while (index < kFaultSignalCount && kFaultSignals[index] != signal) ++index;
    if (index == kFaultSignalCount) return;
    const struct sigaction previous = g_faultHandlers.previous[index];
    const bool sentByProcess = info == nullptr || info->si_code <= 0;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
        previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    if (previous.sa_handler == SIG_IGN && sentByProcess) return;
    // Default action: a hardware fault returns to the faulting instruction, which faults again
    // and ends the process as it would have without the guard; a sent signal is raised again.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (sentByProcess) raise(signal);
}

void OnFault(int signal, siginfo_t *info, void *context) {
    if (GuardFrame *frame = t_guard) siglongjmp(frame->jump, 1);
    ForwardToPrevious(signal, info, context);
}

class FaultHandlers {
  public:
    FaultHandlers() {
        std::lock_guard<std::mutex> lock(g_faultHandlers.mutex);
        if (g_faultHandlers.users++ != 0) return;
        struct sigaction action = {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kFaultSignalCount; ++i) {
            sigaction(kFaultSignals[i], &action, &g_faultHandlers.previous[i]);
        }
    }
    ~FaultHandlers() {
        std::lock_guard<std::mutex> lock(g_faultHandlers.mutex);
        if (--g_faultHandlers.users != 0) return;
        for (size_t i = 0; i < kFaultSignalCount; ++i) {
            sigaction(kFaultSignals[i], &g_faultHandlers.previous[i], nullptr);
        }
    }
    FaultHandlers(const FaultHandlers &) = delete;
    FaultHandlers &operator=(const FaultHandlers &) = delete;
};

// A stack overflow leaves no room for the handler on the thread's own stack, so it runs on an
// alternate one. A thread that already has one (an outer guard, the host, a sanitizer) keeps it;
// otherwise this thread's own is put in place for the duration of the call.
class AlternateStack {
  public:
    AlternateStack() {
        stack_t current = {};
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
        thread_local std::unique_ptr<char[]> memory;
        const size_t size = Size();
        if (!memory) memory.reset(new (std::nothrow) char[size]);
        if (!memory) return;
        stack_t stack = {};
        stack.ss_sp = memory.get();
        stack.ss_size = size;
        installed_ = sigaltstack(&stack, nullptr) == 0;
    }
    ~AlternateStack() {
        if (!installed_) return;
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    AlternateStack(const AlternateStack &) = delete;
    AlternateStack &operator=(const AlternateStack &) = delete;

  private:
    static size_t Size() { return std::max<size_t>(64 * 1024, SIGSTKSZ); }
    bool installed_ = false;
};

// Makes the frame the thread's innermost guard and puts the outer one back on every way out.
class GuardScope {
  public:
    GuardScope() : outer_(t_guard) {}
    ~GuardScope() { t_guard = outer_; }
    GuardScope(const GuardScope &) = delete;
    GuardScope &operator=(const GuardScope &) = delete;

    GuardFrame frame;

  private:
    GuardFrame *const outer_;
};

// Thread cancellation and exit unwind with an exception of the C library that has no C++ object
// behind it: the reference bound to it is null, which the null check would refuse.
__attribute__((noinline, no_sanitize("null"))) bool RunCatchingExceptions(void (*fn)(void *),
                                                                          void *context) {
    try {
        fn(context);
        return true;
    } catch (abi::__forced_unwind &) {
        throw;  // thread cancellation must finish unwinding
    } catch (...) {
        return false;
    }
}

}  // namespace

uint32_t LastError() {
    return t_lastError;
}
void SetLastError(uint32_t code) {
    t_lastError = code;
}

// ---- Paths and files ------------------------------------------------------------------------

uint32_t GetFullPathName(const NolChar *path, uint32_t bufferUnits, NolChar *buffer) {
    if (path == nullptr || path[0] == 0 || (buffer == nullptr && bufferUnits != 0)) {
        t_lastError = kErrorInvalidParameter;
        return 0;
    }
    return WithoutThrowing<uint32_t>(0, [&]() -> uint32_t {
        String full;
        if (!IsSeparator(path[0])) {
            if (!CurrentFolder(&full)) return 0;
            full.push_back(u'\\');
        }
        const size_t length = Length(path);
        full.append(path, length);
        const String resolved = ResolveSteps(full, IsSeparator(path[length - 1]));
        if (resolved.size() >= UINT32_MAX) {
            t_lastError = kErrorFilenameTooLong;
            return 0;
        }
        const auto units = static_cast<uint32_t>(resolved.size());
        if (units >= bufferUnits) return units + 1;
        std::copy(resolved.begin(), resolved.end(), buffer);
        buffer[units] = 0;
        return units;
    });
}

uint32_t GetFileAttributes(const NolChar *path) {
    return WithoutThrowing(kInvalidFileAttributes, [&] {
        const auto os = OsPath(path);
        if (!os) return kInvalidFileAttributes;
        struct stat info;
        if (stat(os->c_str(), &info) != 0) {
            SetLastErrorForPath(errno, *os);
            return kInvalidFileAttributes;
        }
        return AttributesOf(info, faccessat(AT_FDCWD, os->c_str(), W_OK, AT_EACCESS) == 0);
    });
}

bool GetFileSize(const NolChar *path, uint64_t *size) {
    if (size == nullptr) {
        t_lastError = kErrorInvalidParameter;
        return false;
    }
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(path);
        if (!os) return false;
        struct stat info;
        if (stat(os->c_str(), &info) != 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            t_lastError = kErrorAccessDenied;
            return false;
        }
        *size = static_cast<uint64_t>(info.st_size);
        return true;
    });
}

bool DeleteFile(const NolChar *path) {
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(path);
        if (!os || !FileOperationAllowed()) return false;
        if (unlink(os->c_str()) != 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        return true;
    });
}

bool ReplaceFile(const NolChar *from, const NolChar *to) {
    return WithoutThrowing(false, [&] {
        const auto osFrom = OsPath(from);
        const auto osTo = OsPath(to);
        if (!osFrom || !osTo || !FileOperationAllowed()) return false;
        // rename(2) would put a folder over an empty folder; the Windows call refuses that.
        struct stat target;
        if (stat(osTo->c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            t_lastError = kErrorAccessDenied;
            return false;
        }
        if (rename(osFrom->c_str(), osTo->c_str()) != 0) {
            // A missing source is reported for the source, otherwise for the target.
            const int error = errno;
            SetLastErrorForPath(error, error == ENOENT && Exists(*osFrom) ? *osTo : *osFrom);
            return false;
        }
        return true;
    });
}

std::FILE *OpenFile(const NolChar *path, const char *mode) {
    if (mode == nullptr) {
        t_lastError = kErrorInvalidParameter;
        return nullptr;
    }
    return WithoutThrowing<std::FILE *>(nullptr, [&]() -> std::FILE * {
        const auto os = OsPath(path);
        if (!os) return nullptr;
        const std::string closeOnExec = std::string(mode) + "e";
        UniqueFile file(std::fopen(os->c_str(), closeOnExec.c_str()));
        if (!file) {
            SetLastErrorForPath(errno, *os);
            return nullptr;
        }
        // Linux opens a folder for reading; the Windows call does not.
        struct stat info;
        if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
            t_lastError = kErrorAccessDenied;
            return nullptr;
        }
        return file.release();
    });
}

std::FILE *CreateNewFile(const NolChar *path, FileContent content) {
    return WithoutThrowing<std::FILE *>(nullptr, [&]() -> std::FILE * {
        const auto os = OsPath(path);
        if (!os || !FileOperationAllowed()) return nullptr;
        const mode_t mode = content == FileContent::kPrivate ? 0600 : 0666;
        // O_EXCL refuses anything at the name, a dangling link too; O_NOFOLLOW says so twice.
        const int fd =
            open(os->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            const int error = errno;
            SetLastErrorForPath(error, *os);
            if (error == EEXIST || error == ELOOP) t_lastError = kErrorFileExists;
            return nullptr;
        }
        std::FILE *file = fdopen(fd, "wb");
        if (file == nullptr) {
            SetLastErrorFromErrno();
            close(fd);
            unlink(os->c_str());
        }
        return file;
    });
}

std::FILE *OpenFileForReading(const NolChar *path) {
    return WithoutThrowing<std::FILE *>(nullptr, [&]() -> std::FILE * {
        const auto os = OsPath(path);
        if (!os) return nullptr;
        // Look before opening (opening a device can have effects), then check what was opened:
        // a FIFO opened without O_NONBLOCK would wait for a writer for good.
        struct stat info;
        if (stat(os->c_str(), &info) != 0) {
            SetLastErrorForPath(errno, *os);
            return nullptr;
        }
        if (!S_ISREG(info.st_mode)) {
            t_lastError = kErrorAccessDenied;
            return nullptr;
        }
        const int fd = open(os->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *os);
            return nullptr;
        }
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            t_lastError = kErrorAccessDenied;
            close(fd);
            return nullptr;
        }
        std::FILE *file = fdopen(fd, "rb");
        if (file == nullptr) {
            SetLastErrorFromErrno();
            close(fd);
        }
        return file;
    });
}

bool WriteFile(std::FILE *file, const void *data, size_t size) {
    if (file == nullptr || (data == nullptr && size != 0)) {
        t_lastError = kErrorInvalidParameter;
        return false;
    }
    if (!FileOperationAllowed()) return false;
    if (std::fwrite(data, 1, size, file) != size) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool FlushFile(std::FILE *file) {
    if (file == nullptr) {
        t_lastError = kErrorInvalidParameter;
        return false;
    }
    if (!FileOperationAllowed()) return false;
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool CloseFile(std::FILE *file) {
    if (file == nullptr) return true;
    const bool allowed = FileOperationAllowed();
    // The stream is closed either way, so that an injected failure leaks nothing.
    if (std::fclose(file) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return allowed;
}

bool FlushFolder(const NolChar *folder) {
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(folder);
        if (!os || !FileOperationAllowed()) return false;
        const int fd = open(os->empty() ? "." : os->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        const bool synced = fsync(fd) == 0;
        if (!synced) SetLastErrorFromErrno();
        close(fd);
        return synced;
    });
}

bool MoveFile(const NolChar *from, const NolChar *to) {
    return WithoutThrowing(false, [&] {
        const auto osFrom = OsPath(from);
        const auto osTo = OsPath(to);
        if (!osFrom || !osTo || !FileOperationAllowed()) return false;
        if (renameat2(AT_FDCWD, osFrom->c_str(), AT_FDCWD, osTo->c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without RENAME_NOREPLACE: a hard link cannot replace either.
            if (link(osFrom->c_str(), osTo->c_str()) == 0) {
                if (unlink(osFrom->c_str()) == 0) return true;
                error = errno;
                unlink(osTo->c_str());
            } else {
                error = errno;
            }
        }
        SetLastErrorForPath(error, error == ENOENT && Exists(*osFrom) ? *osTo : *osFrom);
        if (error == EEXIST) t_lastError = kErrorAlreadyExists;
        return false;
    });
}

bool CopyFileAccess(const NolChar *from, const NolChar *to) {
    return WithoutThrowing(false, [&] {
        const auto osFrom = OsPath(from);
        const auto osTo = OsPath(to);
        if (!osFrom || !osTo || !FileOperationAllowed()) return false;
        struct stat source;
        if (stat(osFrom->c_str(), &source) != 0) {
            SetLastErrorForPath(errno, *osFrom);
            return false;
        }
        const int fd = open(osTo->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *osTo);
            return false;
        }
        // Owner first: a change of owner clears the set-id bits that the mode then restores. Only
        // a privileged process may give a file away; elsewhere the owner stays the caller.
        const bool owned = fchown(fd, source.st_uid, source.st_gid) == 0 ||
                           fchown(fd, static_cast<uid_t>(-1), source.st_gid) == 0;
        static_cast<void>(owned);  // the group is kept only where the caller belongs to it
        const bool moded = fchmod(fd, source.st_mode & 07777) == 0;
        if (!moded) SetLastErrorFromErrno();
        close(fd);
        return moded;
    });
}

FolderLock::~FolderLock() {
    Release();
}

bool FolderLock::TryAcquire(const NolChar *folder) {
    Release();
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(folder);
        if (!os) return false;
        const int fd = open(os->empty() ? "." : os->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        // flock belongs to the open file description: it ends with the process, even on a kill.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            t_lastError = errno == EWOULDBLOCK ? kErrorLockViolation : ErrorFromErrno(errno);
            close(fd);
            return false;
        }
        handle_ = fd;
        return true;
    });
}

void FolderLock::Release() {
    if (handle_ != -1) {
        close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

void FailFileOperationAt(uint64_t k) {
    g_operations.store(0, std::memory_order_relaxed);
    g_failAt.store(k, std::memory_order_relaxed);
}

uint64_t FileOperationCount() {
    return g_operations.load(std::memory_order_relaxed);
}

DirectoryEnumeration::~DirectoryEnumeration() {
    Close();
}

MappedFile::~MappedFile() {
    Close();
}

bool MappedFile::OpenForReading(const NolChar *path) {
    Close();
    const auto os = OsPath(path);
    if (!os) return false;
    const int fd = open(os->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorForPath(errno, *os);
        return false;
    }
    handle_ = fd;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        t_lastError = S_ISDIR(info.st_mode) ? kErrorAccessDenied : ErrorFromErrno(errno);
        Close();
        return false;
    }
    size_ = static_cast<size_t>(info.st_size);
    if (size_ == 0) return true;
    void *view = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (view == MAP_FAILED) {
        SetLastErrorFromErrno();
        Close();
        return false;
    }
    view_ = view;
    return true;
}

bool MappedFile::CreateForWriting(const NolChar *path, uint64_t size) {
    Close();
    const auto os = OsPath(path);
    if (!os) return false;
    if (!FileOperationAllowed()) return false;
    const int fd = open(os->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        SetLastErrorForPath(error, *os);
        if (error == EEXIST || error == ELOOP) t_lastError = kErrorFileExists;
        return false;
    }
    handle_ = fd;
    writable_ = true;
    // Reserve the blocks now, so that a full disk fails here and not as a fault while writing.
    if (size > 0 && posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) {
        t_lastError = kErrorDiskFull;
        Close();
        unlink(os->c_str());  // ours: created just now
        return false;
    }
    size_ = static_cast<size_t>(size);
    if (size_ == 0) return true;
    void *view = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        SetLastErrorFromErrno();
        Close();
        unlink(os->c_str());
        return false;
    }
    view_ = view;
    return true;
}

bool MappedFile::Close() {
    bool ok = true;
    if (view_ != nullptr) {
        if (writable_ && msync(view_, size_, MS_ASYNC) != 0) ok = false;
        if (munmap(view_, size_) != 0) ok = false;
        view_ = nullptr;
    }
    if (handle_ >= 0) {
        if (close(static_cast<int>(handle_)) != 0) ok = false;
        handle_ = -1;
    }
    size_ = 0;
    writable_ = false;
    return ok;
}

bool DirectoryEnumeration::Open(const NolChar *pattern, DirectoryEntry *first) {
    Close();
    if (pattern == nullptr || first == nullptr) {
        t_lastError = kErrorInvalidParameter;
        return false;
    }
    return WithoutThrowing(false, [&] {
        // Only "folder\*" (or a bare "*" for the current folder) is supported.
        const size_t length = Length(pattern);
        const String folder(pattern, length == 0 ? 0 : length - 1);
        if (length == 0 || pattern[length - 1] != u'*' ||
            (!folder.empty() && !IsSeparator(folder.back())) ||
            folder.find_first_of(u"*?") != String::npos) {
            t_lastError = kErrorInvalidParameter;
            return false;
        }
        auto os = folder.empty() ? std::optional<std::string>(".") : OsPath(folder.c_str());
        if (!os) return false;
        auto enumeration = std::make_unique<Enumeration>();
        enumeration->dir = opendir(os->c_str());
        if (enumeration->dir == nullptr) {
            // A missing folder is a missing path, as FindFirstFileW reports it.
            t_lastError =
                errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : ErrorFromErrno(errno);
            return false;
        }
        SetDotEntry(first, 1);
        handle_ = enumeration.release();
        return true;
    });
}

bool DirectoryEnumeration::Next(DirectoryEntry *entry) {
    auto *enumeration = static_cast<Enumeration *>(handle_);
    if (enumeration == nullptr || entry == nullptr) {
        t_lastError = enumeration == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter;
        return false;
    }
    if (enumeration->dotDotPending) {
        enumeration->dotDotPending = false;
        SetDotEntry(entry, 2);
        return true;
    }
    return WithoutThrowing(false, [&] {
        const int folder = dirfd(enumeration->dir);
        for (;;) {
            errno = 0;
            const dirent *found = readdir(enumeration->dir);
            if (found == nullptr) {
                t_lastError = errno == 0 ? kErrorNoMoreFiles : ErrorFromErrno(errno);
                return false;
            }
            const char *name = found->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // A link counts as what it points to; a dangling one as a plain file.
            struct stat info;
            bool writable = true;
            if (fstatat(folder, name, &info, 0) == 0) {
                writable = faccessat(folder, name, W_OK, AT_EACCESS) == 0;
            } else if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;  // gone since readdir saw it
            }
            entry->name = FromUtf8(name, std::strlen(name));
            entry->attributes = AttributesOf(info, writable);
            return true;
        }
    });
}

void DirectoryEnumeration::Close() {
    delete static_cast<Enumeration *>(handle_);
    handle_ = nullptr;
}

// ---- Libraries ------------------------------------------------------------------------------

ModuleHandle LoadLibrary(const NolChar *path) {
    return WithoutThrowing<ModuleHandle>(nullptr, [&]() -> ModuleHandle {
        const auto os = OsPath(path);
        if (!os) return nullptr;
        // dlopen of an empty name would hand back the main program.
        void *module = os->empty() ? nullptr : dlopen(os->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) t_lastError = kErrorModNotFound;
        return module;
    });
}

void *GetProcAddress(ModuleHandle module, const char *name) {
    // A null handle would search the whole process.
    if (module == nullptr || name == nullptr) {
        t_lastError = kErrorInvalidParameter;
        return nullptr;
    }
    dlerror();
    void *symbol = dlsym(module, name);
    if (symbol == nullptr) t_lastError = kErrorProcNotFound;
    return symbol;
}

void FreeLibrary(ModuleHandle module) {
    if (module != nullptr) dlclose(module);
}

// ---- File-API code page ---------------------------------------------------------------------

namespace {
constinit std::atomic<bool> g_fileApisAnsi{true};
}

bool AreFileApisAnsi() {
    return g_fileApisAnsi.load();
}
void SetFileApisToAnsi() {
    g_fileApisAnsi.store(true);
}
void SetFileApisToOem() {
    g_fileApisAnsi.store(false);
}

// ---- Text conversion ------------------------------------------------------------------------

int WideToAnsi(uint32_t flags, const NolChar *source, int sourceUnits, char *target,
               int targetBytes) {
    if (!CheckConversionArguments(source, sourceUnits, target, targetBytes)) return 0;
    if ((flags & ~kCompositeCheck) != 0) {
        t_lastError = kErrorInvalidFlags;
        return 0;
    }
    const size_t count = sourceUnits == -1 ? Length(source) + 1 : static_cast<size_t>(sourceUnits);
    size_t needed = 0;
    ConvertToAnsi(flags, source, count, [&](int) { ++needed; });
    if (needed > static_cast<size_t>(INT_MAX)) {
        t_lastError = kErrorInvalidParameter;
        return 0;
    }
    if (targetBytes == 0) return static_cast<int>(needed);
    if (needed > static_cast<size_t>(targetBytes)) {
        t_lastError = kErrorInsufficientBuffer;
        return 0;
    }
    size_t written = 0;
    ConvertToAnsi(flags, source, count,
                  [&](int byte) { target[written++] = static_cast<char>(byte); });
    return static_cast<int>(needed);
}

int AnsiToWide(const char *source, int sourceBytes, NolChar *target, int targetUnits) {
    if (!CheckConversionArguments(source, sourceBytes, target, targetUnits)) return 0;
    const size_t count =
        sourceBytes == -1 ? std::strlen(source) + 1 : static_cast<size_t>(sourceBytes);
    if (count > static_cast<size_t>(INT_MAX)) {
        t_lastError = kErrorInvalidParameter;
        return 0;
    }
    if (targetUnits == 0) return static_cast<int>(count);
    if (count > static_cast<size_t>(targetUnits)) {
        t_lastError = kErrorInsufficientBuffer;
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        target[i] = WideOfAnsi(static_cast<unsigned char>(source[i]));
    }
    return static_cast<int>(count);
}

// ---- Process and thread ---------------------------------------------------------------------

uint32_t CurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void Sleep(uint32_t milliseconds) {
    timespec remaining = {};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void Cpuid(uint32_t leaf, uint32_t regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
    regs[0] = eax;
    regs[1] = ebx;
    regs[2] = ecx;
    regs[3] = edx;
#else
    (void)leaf;
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

// ---- Fault guard ----------------------------------------------------------------------------

bool GuardedCall(void (*fn)(void *context), void *context) {
    if (fn == nullptr) {
        t_lastError = kErrorInvalidParameter;
        return false;
    }
    AlternateStack stack;
    FaultHandlers handlers;
    GuardScope scope;
    // A fault jumps back here with the signal mask of this moment; the frames it leaves are
    // abandoned, not unwound.
    if (sigsetjmp(scope.frame.jump, 1) != 0) return false;
    t_guard = &scope.frame;
    return RunCatchingExceptions(fn, context);
}

}  // namespace nol::platform

// ---- C entry points of the file-API mode ----------------------------------------------------
// Default visibility, so that a library loaded into an executable that exports its symbols
// finds them.

extern "C" __attribute__((visibility("default"))) int nol_platform_file_apis_ansi(void) {
    return nol::platform::AreFileApisAnsi() ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) void nol_platform_set_file_apis_ansi(int ansi) {
    if (ansi != 0) {
        nol::platform::SetFileApisToAnsi();
    } else {
        nol::platform::SetFileApisToOem();
    }
}
