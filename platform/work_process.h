// The tool's work in a supervised process, so that every way out removes what the work made.
//
// The library's calls cannot be stopped from outside, and a process that is killed cleans up
// nothing: an apply ended by a second Ctrl-C, SIGTERM or SIGHUP would leave hundreds of MB of
// decrypted working files behind. So the tool runs its work in a worker process (POSIX: fork;
// Windows: this executable started again) and waits in the original process, the supervisor. The
// worker registers every path it makes that must not outlive it (its private working folder, a
// destination folder it created, a half-written output); when the worker ends, however it ends,
// the supervisor removes every path still registered. A stop request (Ctrl-C, SIGTERM, SIGHUP,
// closing the console) reaches the supervisor, which either kills the worker at once (safe: what
// the worker made is removed once it is gone, and the library's commits are all-or-nothing) or,
// while the worker says so, leaves it to the worker to end itself.
//
// POSIX: platform/posix/work_process.cpp; Windows: platform/win32/work_process.cpp.
#pragma once

#include <string>

namespace nol::platform {

// Why the work was stopped from outside, numbered as the POSIX signals.
enum class StopSignal : int {
    kNone = 0,
    kHangup = 1,      // SIGHUP; Windows: the console was closed
    kInterrupt = 2,   // SIGINT; Windows: Ctrl-C or Ctrl-Break
    kTerminate = 15,  // SIGTERM; Windows: log-off or shut-down
};

// The exit status a shell shows for a run that `signal` ended: 128 + its number (129, 130, 143).
int StatusAfterSignal(StopSignal signal);

// What a Ctrl-C does while the worker runs.
enum class InterruptMode {
    kAbort,    // ends the work at once (the default)
    kRequest,  // the first one shows the notice and sets InterruptRequested(); the work ends
               // itself (a build cancels; an apply writing its destination finishes). A second
               // Ctrl-C ends the work at once.
};

struct SupervisedEnd {
    bool inWorker = false;                  // true: this is the worker; do the work
    int status = 0;                         // the supervisor: the status to exit with
    StopSignal signal = StopSignal::kNone;  // the supervisor: the stop request that ended it
};

// Starts the worker and returns in both processes. In the worker, {inWorker = true}: the caller
// does the work and exits with its status. In the supervisor, once the worker has ended and the
// paths it registered are removed: status is the worker's exit status, or StatusAfterSignal() when
// a stop request ended the run (then `signal` names it, and the caller should end with EndBy()).
// When no worker can be started the work runs in this process ({inWorker = true}), with Ctrl-C
// handled as in a worker but nothing removed after a kill.
// A stop request whose signal this process was started with ignored (nohup, a background job)
// stays ignored in both processes.
SupervisedEnd RunSupervised();

// Ends the process as `signal` would have: POSIX re-raises it with its default action, so that a
// calling shell sees the signal (and stops a script on Ctrl-C); Windows exits with `status`.
[[noreturn]] void EndBy(StopSignal signal, int status);

// ---- In the worker ----------------------------------------------------------------------------

// Registers a path (UTF-8) for removal, with everything in it, if the worker ends without
// cancelling the registration. Call it right after the path was created. Returns a handle for
// CancelRemoval(), or -1 when there is no supervisor or no room (then nothing is removed).
int RegisterRemoval(const std::string &path);
void CancelRemoval(int handle);

// Make a path and register it while one of these lives: a stop request that arrives meanwhile
// waits (a moment) for the registration before it kills the worker, so that what was made is
// removed. When the supervisor is already stopping the worker, the constructor does not return.
// Outside a supervised worker it does nothing.
class PathCreation {
  public:
    PathCreation();
    ~PathCreation();
    PathCreation(const PathCreation &) = delete;
    PathCreation &operator=(const PathCreation &) = delete;

  private:
    bool counted_ = false;
};

// Sets what a Ctrl-C does from now on. `notice` is written to standard error, as it stands, at
// the first Ctrl-C in kRequest mode (empty: nothing is written). Does not return when the
// supervisor is already stopping the worker.
void SetInterruptMode(InterruptMode mode, const std::string &notice);

// Whether a Ctrl-C arrived in kRequest mode.
bool InterruptRequested();

}  // namespace nol::platform
