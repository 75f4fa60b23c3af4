// The console and the standard streams (Win32).
#include "platform/win32/internal.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/utf.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace nol::platform {
namespace {

// kError leaves the switch for the final return, so a value outside the enumeration also gets the
// error handle.
HANDLE HandleOf(StandardStream stream) {
    switch (stream) {
        case StandardStream::kInput:
            return ::GetStdHandle(STD_INPUT_HANDLE);
        case StandardStream::kOutput:
            return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case StandardStream::kError:
            break;
    }
    return ::GetStdHandle(STD_ERROR_HANDLE);
}

void EnableControlSequences(HANDLE handle) {
    DWORD mode = 0;
    // The query fails for a file or a pipe, which is then left alone. The new flag is added to the
    // current mode so that the other settings survive.
    if (::GetConsoleMode(handle, &mode)) {
        ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

}  // namespace

bool IsTerminal(StandardStream stream) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so redirected streams report false.
    return ::GetConsoleMode(HandleOf(stream), &mode) != 0;
}

size_t TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    // Asks the error stream, so the width is still known when standard output is redirected; 0
    // means that it is not known.
    if (!::GetConsoleScreenBufferInfo(HandleOf(StandardStream::kError), &info)) return 0;
    // The visible window, not the whole buffer, with both edges inclusive: 0 to 119 is 120
    // columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<size_t>(columns) : 0;
}

void PrepareConsole() {
    ::SetConsoleOutputCP(CP_UTF8);
    EnableControlSequences(HandleOf(StandardStream::kOutput));
    EnableControlSequences(HandleOf(StandardStream::kError));
}

void SetBinaryMode(StandardStream stream) {
    std::FILE *file = stream == StandardStream::kInput    ? stdin
                      : stream == StandardStream::kOutput ? stdout
                                                          : stderr;
    // In text mode the C runtime would write each "\n" as "\r\n" and drop the "\r" again on input,
    // which corrupts binary data.
    _setmode(_fileno(file), _O_BINARY);
}

// Bypasses the C stream, so text still buffered in stdout or stderr must be flushed first to keep
// its order.
bool WriteUnbuffered(StandardStream stream, const char *data, size_t size) {
    const HANDLE handle = HandleOf(stream);
    while (size > 0) {
        // Also keeps the count within a DWORD: 150000 bytes go out as 65536, 65536 and 18928.
        const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // Success with nothing written counts as failure, or the loop could spin forever.
        if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

std::vector<std::string> ProgramArguments(int argc, char **argv) {
    int count = 0;
    // Parses the wide command line again, because argv has already been narrowed to a code page
    // that may not hold every character. The array and its strings are one block, freed once after
    // the copies are made.
    LPWSTR *wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        // Fallback when the parse fails: argv is passed on unconverted, a null entry as an empty
        // string.
        for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        const StringView argument(reinterpret_cast<const NolChar *>(wide[i]));
        // A lone surrogate stays recognisable, so that the tool refuses the name instead of
        // working on another one.
        arguments.push_back(Utf16ToUtf8(argument, LoneSurrogate::kEncode));
    }
    ::LocalFree(wide);
    return arguments;
}

}  // namespace nol::platform
