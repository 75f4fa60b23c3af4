// Child processes (fork and exec) and free memory (POSIX).
#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/child_process.h"

namespace nol::platform {
namespace {

// A normal exit keeps its own code. Death by a signal becomes 128 plus the signal number, as
// shells report it, so SIGKILL (9) gives 137.
int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 1;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(const char *program, char *const *argv, const char *output,
                           const char *errors, pid_t parent) {
#if defined(__linux__)
    // The request covers only a death that comes after it, so getppid is compared next to catch a
    // parent that was already gone. The signal is tied to the thread that forked, not to the whole
    // process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
#else
    (void)parent;
#endif
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(output, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = open(errors, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A copy made by dup2 does not inherit close-on-exec, so the new standard streams outlive
    // execv while the descriptors opened above close there.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(127);
    }
    // The stop signals as a program started from a shell has them (the worker blocks none, but
    // its supervisor's mask may have come down to it).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program, argv);
    // Reached only when execv failed. Launch does not learn of it: the caller sees status 127 from
    // Poll or Wait.
    _exit(127);
}

}  // namespace

bool ChildProcess::Launch(const std::string &program, const std::vector<std::string> &arguments,
                          const std::string &outputPath, const std::string &errorPath,
                          std::string *error) {
    std::vector<std::string> texts;
    texts.push_back(program);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // The pointers lead into texts, which must not change from here on. The array is built before
    // the fork because the child may not allocate.
    for (std::string &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start '") + program + "': " + std::strerror(errno);
        return false;
    }
    if (pid == 0)
        RunChild(program.c_str(), argv.data(), outputPath.c_str(), errorPath.c_str(), parent);
    handle_ = pid;
    status_ = -1;
    return true;
}

bool ChildProcess::Poll(int *status) {
    if (!running()) {
        *status = status_;
        return true;
    }
    int waitStatus = 0;
    const pid_t done = waitpid(static_cast<pid_t>(handle_), &waitStatus, WNOHANG);
    // Zero means the child is still running. An interrupted call counts as "not yet", so the
    // caller simply polls again.
    if (done == 0 || (done < 0 && errno == EINTR)) return false;
    status_ = done < 0 ? 127 : StatusOf(waitStatus);
    // Once reaped, the pid may be given to another process, so it is dropped here and the result
    // stays in status_.
    handle_ = 0;
    *status = status_;
    return true;
}

int ChildProcess::Wait() {
    if (!running()) return status_;
    int waitStatus = 0;
    pid_t done = 0;
    do {
        done = waitpid(static_cast<pid_t>(handle_), &waitStatus, 0);
    } while (done < 0 && errno == EINTR);
    status_ = done < 0 ? 127 : StatusOf(waitStatus);
    handle_ = 0;
    return status_;
}

void ChildProcess::Kill() {
    if (!running()) return;
    kill(static_cast<pid_t>(handle_), SIGKILL);
    // SIGKILL only asks for the end; Wait collects the child so that no zombie stays. The status
    // is then 137, unless the child had already ended by itself.
    Wait();
}

uint64_t AvailableMemory() {
#if defined(__linux__)
    std::FILE *info = std::fopen("/proc/meminfo", "re");
    if (info == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, info) != nullptr) {
        // Lines with another label fail on the literal text and leave found false. A space in the
        // format matches any run of blanks, so "MemAvailable:    2048 kB" gives 2048 and the
        // function returns 2097152 bytes.
        found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    }
    std::fclose(info);
    return found ? static_cast<uint64_t>(kib) * 1024 : 0;
#else
    return 0;
#endif
}

}  // namespace nol::platform
