// The tool's host callback: turns the library's callback protocol into lines on standard error,
// a progress bar on a terminal and the cancellation of a build after Ctrl-C. It also reads the
// library's lines for what they tell the tool: the cause behind an internal code (a container
// code, an engine code, an engine that did not load), and the files an apply wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "tools/nolpatch/console.h"

namespace nolcli {

class HostReporter {
  public:
    // What the progress bar follows.
    enum class Progress {
        kPercent,  // CMD_PROGRESS percentages (a build)
        kSteps,    // the library's step lines at LOG_INFO (an apply, a hash)
    };

    // One step of an apply or a hash: the library's line that starts it, and what the bar
    // calls it.
    struct Step {
        std::string line;
        std::string shown;
    };

    // What the causes name: the difference file operand and the engine folder.
    struct Names {
        std::string diff;
        std::string engine;
    };

    // `label` names the work on the bar ("build", "apply", "hash"); `steps` are the steps in
    // the order the library writes them (for kSteps); `cancellable`: answer 1 to CMD_START and
    // CMD_PROGRESS once Ctrl-C was pressed.
    HostReporter(Console &console, std::string label, Progress progress, std::vector<Step> steps,
                 bool cancellable, Names names = {});

    // From the library's line `line` on, a Ctrl-C no longer stops the work at once: the tool
    // shows `notice` instead and lets the library finish (an apply writing its destination).
    void FinishFromLine(std::string line, std::string notice);

    // The UserCallback; userData is the HostReporter.
    static int32_t Callback(uint32_t cmd, int32_t arg, const char *text, void *userData);

    // Ends the report of one call that returned `code`: shows the error lines still held back
    // (unless it only repeats the result message, which the caller prints with the code) and
    // removes the bar.
    void Finish(int32_t code);
    // Ends the report of a call whose failure turned out to be no failure (a retry of an apply
    // that has happened): the error line held back is dropped, the bar removed.
    void Dismiss();

    // What a failure's lines say about its cause, in the tool's words; empty when they say
    // nothing more than the result message.
    std::optional<std::string> Cause() const;

    // What a full disk needs: about `bytes` in the folder `folder` (UTF-8), for the cause of a
    // write that failed there.
    void SetSpaceNeeded(std::string folder, uint64_t bytes) {
        spaceFolder_ = std::move(folder);
        spaceNeeded_ = bytes;
    }

    // The names of the files the apply wrote into its destination (UTF-8).
    const std::vector<std::string> &writtenFiles() const { return written_; }

  private:
    int32_t OnCommand(uint32_t cmd, int32_t arg, const char *text);
    void OnLine(int32_t level, const std::string &message);
    void ReadCause(int32_t level, const std::string &message);
    void FlushHeldError();
    std::string FileFailureText() const;
    int32_t AnswerCancel();
    void ShowSteps();

    Console &console_;
    std::string label_;
    Progress progress_;
    std::vector<Step> steps_;
    bool cancellable_;
    Names names_;
    std::string finishLine_;
    std::string finishNotice_;
    size_t step_ = 0;    // 1-based number of the step under way, 0 before the first
    size_t files_ = 0;   // "File <n>[...]" lines seen in the current step
    bool done_ = false;  // CMD_END arrived: the closing lines move the bar no more
    // The last error line is held until the next line or the end: the closing line of a
    // failure is the result message, which the tool prints once, together with the code.
    std::vector<std::string> heldErrors_;
    // What the lines told about a failure.
    std::optional<int32_t> containerCode_;
    std::optional<int32_t> engineCode_;
    std::string failedFile_;
    std::string unloadedLibrary_;
    bool writing_ = false;
    // A file operation the library's lines say failed: its path, and the system's reason taken
    // when the call returned.
    std::string failedPath_;
    uint32_t systemError_ = 0;
    std::string spaceFolder_;
    uint64_t spaceNeeded_ = 0;
    std::vector<std::string> written_;
};

// The message part of a diagnostic line "p(<pid>)t(<tid>): <message>", in UTF-8.
std::string MessageOfLine(const char *line);

// The meaning of a container code of the library's pattern files ("Return code: [-5]").
std::string ContainerCodeText(int32_t code);

// The steps of the library's apply and hash, by the lines that start them.
inline const std::vector<HostReporter::Step> kApplySteps = {
    {"Preparing old pattern files...", "reading old files"},
    {"Joining old pattern files...", "joining"},
    {"Start applying patch file...", "applying"},
    {"Splitting new pattern files...", "splitting"},
    {"Preparing new pattern files...", "writing new files"},
};
inline const std::vector<HostReporter::Step> kHashSteps = {
    {"Preparing pattern files...", "reading files"},
    {"Joining pattern files...", "digesting"},
};

}  // namespace nolcli
