// The terminal and the standard streams as the command-line tool meets them: whether a stream is
// a terminal and how wide it is, UTF-8 text and the bar's control sequences on the console, binary
// standard streams, and the program's arguments as UTF-8.
//
// POSIX: platform/posix/console.cpp; Windows: platform/win32/console.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nol::platform {

enum class StandardStream { kInput, kOutput, kError };

// isatty / GetConsoleMode: whether the stream is a terminal (a console on Windows).
bool IsTerminal(StandardStream stream);

// The width of the terminal on standard error in columns; 0 when it is not a terminal or does not
// say (TIOCGWINSZ / GetConsoleScreenBufferInfo).
size_t TerminalColumns();

// Makes the console take what the tool writes: UTF-8 text and the "\r\033[K" of the progress
// bar (Windows: the UTF-8 output code page and virtual-terminal processing; POSIX: nothing to do).
void PrepareConsole();

// No text translation on the stream, for the bytes of pattern files read from standard input or
// written to standard output (_setmode O_BINARY on Windows; POSIX streams are binary already).
void SetBinaryMode(StandardStream stream);

// Writes all of `size` bytes straight to the stream's descriptor, past the C library's buffers
// (write / WriteFile). On POSIX it may be called from a signal handler.
bool WriteUnbuffered(StandardStream stream, const char *data, size_t size);

// The program's arguments as UTF-8, the program name first: argv as given on POSIX (names there
// are bytes, UTF-8 by convention); on Windows the UTF-16 command line (GetCommandLineW split as
// CommandLineToArgvW does), since argv holds it in the ANSI code page there.
std::vector<std::string> ProgramArguments(int argc, char **argv);

}  // namespace nol::platform
