// Ctrl-C during a long library call. The call itself cannot be stopped from outside, so the
// first SIGINT only sets a flag: a build answers 1 to its next progress report and ends
// cleanly with ERR_USER_CANCEL; an apply or a hash runs to its end (an apply half done is what
// a user least wants). A second SIGINT ends the process the usual way.
#pragma once

#include <signal.h>

namespace nolcli {

class InterruptScope {
  public:
    // `notice`: the line written to standard error at the first SIGINT, after "nolpatch: ";
    // `terminal`: standard error is a terminal (the notice first wipes the progress bar).
    InterruptScope(const char *notice, bool terminal);
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

  private:
    struct sigaction previous_ {};
};

// Whether SIGINT arrived while an InterruptScope was active.
bool Interrupted();

}  // namespace nolcli
