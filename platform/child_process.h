// Other programs the command-line tool runs beside itself (publish runs its builds as further runs
// of this executable, several at once), and the free memory they share.
//
// POSIX: platform/posix/child_process.cpp; Windows: platform/win32/child_process.cpp; what both
// share: platform/child_process.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nol::platform {

class ChildProcess {
  public:
    ChildProcess() = default;
    // A child still running is killed and waited for: none outlives its owner.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts `program` (a UTF-8 path) with `arguments` (each handed over as it stands, no shell),
    // standard input reading nothing, standard output and error written into the new files
    // `outputPath` and `errorPath` (created exclusively, owner-only). POSIX: fork and exec, the
    // child ending when the process that started it ends; Windows: CreateProcessW, in the job of
    // the starting process. False with `error` saying why.
    bool Start(const std::string &program, const std::vector<std::string> &arguments,
               const std::string &outputPath, const std::string &errorPath, std::string *error);

    // Whether the child has ended; then `status` is its exit status (128 + N when signal N ended
    // it). Does not wait.
    bool Poll(int *status);
    // Waits for the child's end and gives its exit status.
    int Wait();
    // Ends the child at once (SIGKILL, TerminateProcess) and waits for it.
    void Kill();
    bool running() const { return handle_ != 0; }

  private:
    // Start's platform part, for a ChildProcess with no child running.
    bool Launch(const std::string &program, const std::vector<std::string> &arguments,
                const std::string &outputPath, const std::string &errorPath, std::string *error);

    intptr_t handle_ = 0;  // POSIX: the pid; Windows: the process handle
    int status_ = -1;
};

// The memory the system can give without swapping (Linux MemAvailable, Windows ullAvailPhys), in
// bytes; 0 when it does not say.
uint64_t AvailableMemory();

}  // namespace nol::platform
