// Standard error as the tool's user sees it: diagnostic lines and, on a terminal, one progress
// bar line that the diagnostic lines are printed around.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace nolcli {

enum class Verbosity {
    kQuiet,    // -q: no diagnostic lines, no progress bar; only the closing failure line
    kNormal,   // warnings and errors
    kVerbose,  // -v: every line of the library, LOG_INFO included
};

class Console {
  public:
    // `terminal`: whether standard error is a terminal (the bar is drawn only there).
    Console(Verbosity verbosity, bool terminal);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    Verbosity verbosity() const { return verbosity_; }
    bool drawsProgress() const { return terminal_ && verbosity_ != Verbosity::kQuiet; }

    // Prints "nolpatch: <text>" on its own line, below any bar, and redraws the bar.
    void Line(std::string_view text);
    // The same for an error, warning or note: shown unless -q.
    void Diagnostic(std::string_view text) {
        if (verbosity_ != Verbosity::kQuiet) Line(text);
    }

    // The text of a notice written from outside the normal flow (at a Ctrl-C): the line, after
    // wiping the bar on a terminal; empty under -q.
    std::string NoticeText(std::string_view text) const;

    // Shows or updates the bar: "<label> [#####.....] <status>"; `fraction` 0..1.
    void Progress(std::string_view label, double fraction, std::string_view status);

    // Removes the bar from the screen.
    void ClearProgress();

    // With --json: the command whose failure the closing line also reports as a JSON document on
    // standard output, unless the command wrote its document already (MarkDocumentWritten).
    void SetJsonDocument(std::string command) { jsonCommand_ = std::move(command); }
    const std::string &jsonCommand() const { return jsonCommand_; }
    void MarkDocumentWritten() { documentWritten_ = true; }
    bool documentWritten() const { return documentWritten_; }

  private:
    void Draw();
    void Erase();

    Verbosity verbosity_;
    bool terminal_;
    bool barShown_ = false;
    std::string bar_;  // the bar line as last drawn
    std::string jsonCommand_;
    bool documentWritten_ = false;
};

// Whether standard error is a terminal.
bool StderrIsTerminal();

}  // namespace nolcli
