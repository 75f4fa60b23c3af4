/*
 * Turns library events into calls of the host's callback. LogMessage formats the message into one
 * stack buffer, then builds the full line with its process and thread prefix in a second;
 * LineWriter bounds both, so long text is cut. ReportProgress drops repeated percentages by means
 * of one process-wide atomic, and may itself call LogMessage. The line passed to the callback
 * lives on the stack and is gone once LogMessage returns.
 */
#include "util/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace nol {
namespace {

// Indexed directly by result code, so the order must match the codes. Raising kResultCodeCount
// without adding a text would leave a null entry.
constexpr const char *kResultMessages[kResultCodeCount] = {
    "Success",
    "Generic ZIM library error",
    "Bad parameters",
    "User cancel ongoing operations",
    "Source file not exist",
    "Source file not valid",
    "Source not match info in diff file",
    "Destination file not exist",
    "Destination file not valid",
    "Difference file not exist",
    "Difference file not valid",
    "Disk access (read/write/delete) fail",
    "Out of memory",
};

constexpr size_t kLineBytes = 2048;

// Appends to a fixed buffer, silently cutting after its last usable byte (the cut is part of
// the line format, not an error).
class LineWriter {
  public:
    // The capacity must be at least 1, because the terminator is written at once.
    LineWriter(char *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
        buffer_[0] = '\0';
    }
    void Put(char c) {
        // The `+ 1` keeps a byte for the NUL, which is rewritten after each character so that the
        // buffer is a complete string at any moment. With 2048 bytes the last character lands at
        // index 2046.
        if (used_ + 1 < capacity_) {
            buffer_[used_++] = c;
            buffer_[used_] = '\0';
        }
    }
    void Put(const char *text) {
        while (*text) Put(*text++);
    }

  private:
    char *buffer_;
    size_t capacity_;
    size_t used_ = 0;
};

void PutUnsigned(LineWriter &out, uint64_t value, unsigned base, int width, bool upper) {
    // The largest 64-bit value has 20 decimal digits, so 24 is enough for base 10 and 16; `width`
    // must not exceed 24 either.
    char digits[24];
    int n = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are written backwards at the end. Running the body at least
    // once makes zero print as "0". For 0x1F in base 16 with width 4 the array holds F, 1, 0, 0
    // and the output is "001F".
    do {
        digits[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) out.Put(digits[--n]);
}

// The library's printf dialect: %s, %d, %u, %p (16 upper-case hex digits) and %%.
void FormatMessage(LineWriter &out, const char *format, va_list args) {
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        switch (*++p) {
            case 's': {
                const char *s = va_arg(args, const char *);
                out.Put(s ? s : "(null)");
                break;
            }
            case 'd': {
                int32_t v = va_arg(args, int32_t);
                if (v < 0) out.Put('-');
                // The negation is done in unsigned arithmetic because -INT32_MIN overflows an
                // int32_t; here it gives 2147483648.
                PutUnsigned(out, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v),
                            10, 0, false);
                break;
            }
            case 'u':
                PutUnsigned(out, va_arg(args, uint32_t), 10, 0, false);
                break;
            case 'p':
                PutUnsigned(out, reinterpret_cast<uintptr_t>(va_arg(args, void *)), 16, 16, true);
                break;
            case '%':
                out.Put('%');
                break;
            // A lone '%' ends the format. Returning here keeps the loop's `++p` from stepping past
            // the terminator.
            case '\0':
                return;
            default:
                // An unknown conversion is printed as written and consumes no argument, so "%5d"
                // prints "%5d".
                out.Put('%');
                out.Put(*p);
                break;
        }
    }
}

std::atomic<int32_t> &LastPercentSlot() {
    static std::atomic<int32_t> last{-1};
    return last;
}

}  // namespace

const char *ResultMessage(int32_t code) {
    if (code < 0 || code >= kResultCodeCount) return kResultMessages[ERR_GENERIC];
    return kResultMessages[code];
}

void LogMessage(UserCallback callback, void *userData, int32_t level, const char *format, ...) {
    if (callback == nullptr) return;
    char message[kLineBytes];
    LineWriter messageWriter(message, sizeof message);
    va_list args;
    va_start(args, format);
    FormatMessage(messageWriter, format, args);
    va_end(args);

    char line[kLineBytes];
    LineWriter lineWriter(line, sizeof line);
    lineWriter.Put("p(");
    PutUnsigned(lineWriter, platform::CurrentProcessId(), 10, 0, false);
    lineWriter.Put(")t(");
    PutUnsigned(lineWriter, platform::CurrentThreadId(), 10, 0, false);
    lineWriter.Put("): ");
    lineWriter.Put(message);
    callback(CMD_LOG, level, line, userData);
}

int32_t ReportProgress(UserCallback callback, void *userData, int32_t percent) {
    if (callback == nullptr) return 0;
    // Storing and comparing in one atomic step lets only one of two threads that bring the same
    // new value reach the host. The sequence 10, 10, 11, 10 sends three calls, since only the
    // latest value is remembered.
    if (LastPercentSlot().exchange(percent) == percent) return 0;
    int32_t answer = callback(CMD_PROGRESS, percent, nullptr, userData);
    if (answer == 1)
        LogMessage(callback, userData, LOG_INFO, "return 1 in progress at (%d)", percent);
    return answer;
}

int32_t LastReportedPercent() {
    return LastPercentSlot().load();
}

}  // namespace nol
