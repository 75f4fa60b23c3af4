// Runs test code as the user nobody (uid and gid 65534), for the tests of what a user who cannot
// write a folder may do to it. POSIX only; the caller must be root.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace nol::test {

// Runs `body` in a child process as nobody: its exit status (100 when the user could not be
// taken, 101 when the child did not exit).
template <class Body>
int AsNobody(Body &&body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace nol::test
