// The terminal and the standard streams (POSIX).
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace nol::platform {
namespace {

int DescriptorOf(StandardStream stream) {
    switch (stream) {
        case StandardStream::kInput:
            return STDIN_FILENO;
        case StandardStream::kOutput:
            return STDOUT_FILENO;
        case StandardStream::kError:
            break;
    }
    // Placed after the switch so that kError, and a value outside the enumeration, both end at
    // standard error.
    return STDERR_FILENO;
}

}  // namespace

bool IsTerminal(StandardStream stream) {
    return isatty(DescriptorOf(stream)) == 1;
}

size_t TerminalColumns() {
    winsize size{};
    // Standard error is asked, so the width is still found when standard output goes to a file or
    // pipe. A result of 0 means the width is unknown.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
    return 0;
}

void PrepareConsole() {}

void SetBinaryMode(StandardStream) {}

// Goes straight to write(2), so text still held in a stdio buffer for the same stream comes out
// later than this.
bool WriteUnbuffered(StandardStream stream, const char *data, size_t size) {
    const int fd = DescriptorOf(stream);
    const int savedErrno = errno;  // a signal handler must leave errno as it found it
    bool written = true;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too; retrying it could loop without end.
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    errno = savedErrno;
    return written;
}

std::vector<std::string> ProgramArguments(int argc, char **argv) {
    std::vector<std::string> arguments;
    // A null entry becomes an empty string, because std::string must not be built from a null
    // pointer.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return arguments;
}

}  // namespace nol::platform
