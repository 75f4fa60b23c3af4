/*
 * Receives the commands and log lines of the pattern library, shows progress from them and works
 * out why an operation failed. Callback hands a command to OnCommand; a log line goes on to
 * OnLine, where ReadCause notes the codes and paths in it before the line is printed, held or
 * dropped. Error lines wait in heldErrors_ until a warning, a verbose line, Finish or Dismiss
 * settles them. Finish also records the system error, so it has to run before Cause can explain a
 * failed file operation. All recognition rests on the exact wording of the library's lines.
 */
#include "tools/nolpatch/host_reporter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/work_process.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/file_system.h"
#include "tools/nolpatch/text_codec.h"

namespace nolcli {
namespace {

// Skips "<letter>(<digits>)" at `pos`; npos when the text does not have that shape there.
size_t SkipTaggedNumber(std::string_view text, size_t pos, char letter) {
    if (pos + 2 > text.size() || text[pos] != letter || text[pos + 1] != '(') {
        return std::string_view::npos;
    }
    pos += 2;
    const size_t digits = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == digits || pos >= text.size() || text[pos] != ')') return std::string_view::npos;
    // The position just after the bracket, ready for the next tag: in "p(12)t(3): x" the call at 0
    // returns 5, where the t stands. "p()" fails for want of a digit.
    return pos + 1;
}

// The number in `message` after `prefix` and before `suffix` (both must match).
std::optional<int32_t> NumberBetween(const std::string &message, std::string_view prefix,
                                     std::string_view suffix) {
    // The + 1 asks for at least one character between the two. It also keeps prefix and suffix
    // from overlapping in a short message, where the length passed to substr would wrap around.
    if (message.size() < prefix.size() + suffix.size() + 1 || message.rfind(prefix, 0) != 0 ||
        message.compare(message.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string digits =
        message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
    char *end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 10);
    // The whole middle part must be a number: "36" gives 36, while "3x" stops strtol at the x and
    // gives nothing.
    if (end == digits.c_str() || *end != '\0') return std::nullopt;
    return static_cast<int32_t>(value);
}

// The first "(...)" after `prefix`: the path in "Fail to decrypt old pattern file(%s) to (%s).".
std::optional<std::string> FirstPathAfter(const std::string &message, std::string_view prefix) {
    if (message.rfind(prefix, 0) != 0) return std::nullopt;
    // Looks for ") to (" and not for a bare bracket, so a path such as "a(1).pat" comes out whole.
    const size_t end = message.find(") to (", prefix.size());
    if (end == std::string::npos) return std::nullopt;
    return message.substr(prefix.size(), end - prefix.size());
}

// The library writes paths with '\' separators on every platform.
std::string LastStep(const std::string &path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A path from the library's lines ('\' separators on every platform) as the system writes it.
std::string ShownPath(std::string path) {
    if (fs::path::preferred_separator == '/') std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string EngineCodeText(int32_t code, const std::string &diff) {
    const std::string named = diff.empty() ? "the difference file" : "DIFF '" + diff + "'";
    switch (code) {
        case 6:
            return named + " cannot be opened";
        case 8:
        case 9:
            return named + " is damaged, truncated or not a difference file (engine code " +
                   std::to_string(code) + ")";
        case 36:
            return "the old files are not the ones " + named + " was built from (engine code 36)";
        // Codes without a wording of their own are shown as the bare number.
        default:
            return "the difference engine gave code " + std::to_string(code);
    }
}

}  // namespace

// Turns "p(1)t(2): text" into "text"; a line without both tags and the colon is returned whole.
// OnLine and ReadCause compare messages from their first character, so a tag left on would hide a
// line from them. `line` must not be null.
std::string MessageOfLine(const char *line) {
    const std::string_view text(line);
    size_t pos = SkipTaggedNumber(text, 0, 'p');
    if (pos != std::string_view::npos) pos = SkipTaggedNumber(text, pos, 't');
    // pos is at most text.size(), where substr gives an empty view and does not throw.
    if (pos != std::string_view::npos && text.substr(pos, 2) == ": ") {
        return AnsiToUtf8(text.substr(pos + 2));
    }
    return AnsiToUtf8(text);
}

// The texts are predicates for Cause to put after a file name, as in "'a.pat' is empty (container
// code -2)".
std::string ContainerCodeText(int32_t code) {
    switch (code) {
        case -2:
            return "is empty";
        case -3:
            return "does not fit in memory";
        case -4:
            return "is not an encrypted pattern file";
        case -5:
            return "cannot be decrypted with this build's key (or is damaged)";
        case -6:
            return "cannot be packed";
        case -7:
            return "is damaged: its content does not match its checksum";
        default:
            return "cannot be converted (container code " + std::to_string(code) + ")";
    }
}

HostReporter::HostReporter(Console &console, std::string label, Progress progress,
                           std::vector<Step> steps, bool cancellable, Names names)
    : console_(console),
      label_(std::move(label)),
      progress_(progress),
      steps_(std::move(steps)),
      cancellable_(cancellable),
      names_(std::move(names)) {}

// OnLine compares the whole message, so `line` must be given without the library's tags. An empty
// one switches the feature off.
void HostReporter::FinishFromLine(std::string line, std::string notice) {
    finishLine_ = std::move(line);
    finishNotice_ = std::move(notice);
}

// The plain function that the library can call; userData must point to a live HostReporter.
int32_t HostReporter::Callback(uint32_t cmd, int32_t arg, const char *text, void *userData) {
    // No exception may travel back through the library.
    try {
        return static_cast<HostReporter *>(userData)->OnCommand(cmd, arg, text);
    } catch (...) {
        // The same answer as when no cancel is wanted, so the library goes on.
        return 0;
    }
}

int32_t HostReporter::OnCommand(uint32_t cmd, int32_t arg, const char *text) {
    switch (cmd) {
        case CMD_START:
            if (progress_ == Progress::kPercent)
                console_.Progress(label_, 0.0, "  0% reading sets");
            return AnswerCancel();
        case CMD_PROGRESS:
            if (progress_ == Progress::kPercent) {
                // 0..50 while the library decrypts and joins the sets, 50..100 while the engine
                // compares them, which is where most of the time goes.
                std::string status = (arg < 10    ? "  "
                                      : arg < 100 ? " "
                                                  : "") +
                                     std::to_string(arg) + "%";
                // The number is padded to three places: 7 gives "  7%", 42 gives " 42%". At 49 the
                // text is still "reading sets", from 50 it is "comparing" and from 100 "done".
                status += arg >= 100 ? " done" : arg >= 50 ? " comparing" : " reading sets";
                console_.Progress(label_, arg / 100.0, status);
            }
            return AnswerCancel();
        case CMD_END:
            if (progress_ == Progress::kSteps && !steps_.empty()) {
                // Keeps OnLine from drawing a step over the finished bar if more log lines arrive.
                done_ = true;
                console_.Progress(label_, 1.0, "done");
            }
            return 0;
        case CMD_LOG:
            // MessageOfLine builds a string_view from the pointer, which must not be null.
            if (text != nullptr) OnLine(arg, MessageOfLine(text));
            return 0;
        default:
            return 0;
    }
}

int32_t HostReporter::AnswerCancel() {
    // 1 is answered only when both hold; a reporter that is not cancellable answers 0 whatever the
    // user has requested.
    return cancellable_ && nol::platform::InterruptRequested() ? 1 : 0;
}

void HostReporter::OnLine(int32_t level, const std::string &message) {
    // Error lines wait for the next warning (or, with -v, any line) or the end: a failure the
    // tool finds to be none (Dismiss) leaves no error behind.
    if (level == LOG_WARNING || console_.verbosity() == Verbosity::kVerbose) FlushHeldError();
    // Has to stay ahead of the return for error lines below, since most causes are read from
    // those.
    ReadCause(level, message);
    // Switches the interrupt mode at the moment the agreed line arrives. Without the first test an
    // empty message would match when no line was set.
    if (!finishLine_.empty() && message == finishLine_) {
        nol::platform::SetInterruptMode(nol::platform::InterruptMode::kRequest,
                                        console_.NoticeText(finishNotice_));
    }
    if (level == LOG_ERROR) {
        heldErrors_.push_back(message);
        return;
    }
    if (progress_ == Progress::kSteps && level == LOG_INFO && !done_) {
        bool moved = false;
        // step_ counts from 1, and 0 means that no step has begun. There is no break, so if two
        // steps share a line the later one counts.
        for (size_t i = 0; i < steps_.size(); ++i) {
            if (message == steps_[i].line) {
                step_ = i + 1;
                files_ = 0;
                moved = true;
            }
        }
        // Files are counted within the current step only; a "File " line before the first step
        // leaves the display alone.
        if (step_ > 0 && message.rfind("File ", 0) == 0) {
            ++files_;
            moved = true;
        }
        if (moved) ShowSteps();
    }
    // Error lines have already returned, so only warnings and, with -v, information lines are
    // printed here.
    if (level == LOG_WARNING) {
        console_.Diagnostic("warning: " + message);
    } else if (level == LOG_INFO && console_.verbosity() == Verbosity::kVerbose) {
        console_.Line(message);
    }
}

// Keeps what Cause needs later. The wording differs by level, so a line is matched only against
// the patterns of its own level; warnings are not read at all.
void HostReporter::ReadCause(int32_t level, const std::string &message) {
    if (level == LOG_INFO) {
        if (message == "Preparing new pattern files...") {
            // From here on "File " lines name files being written; earlier ones are not added to
            // written_.
            writing_ = true;
        } else if (message.rfind("File ", 0) == 0 && writing_) {
            // "File <i>[<destination>\<name>]"
            const size_t open = message.find('[');
            if (open != std::string::npos && message.back() == ']') {
                // The - 2 leaves out both brackets: "File 3[out\a.pat]" has 17 characters with the
                // bracket at 6, so 9 are taken, "out\a.pat", and LastStep keeps "a.pat".
                written_.push_back(LastStep(message.substr(open + 1, message.size() - open - 2)));
            }
        } else if (auto code = NumberBetween(message, "RTPatch returns (", ")")) {
            // Zero does not wipe out a code noted earlier.
            if (*code != 0) engineCode_ = code;
        } else if (auto applied = NumberBetween(
                       message, "Apply patch file finished. RTPatch returns (", ")")) {
            if (*applied != 0) engineCode_ = applied;
        }
        return;
    }
    if (level != LOG_ERROR) return;
    if (auto code = NumberBetween(message, "Encrypt/Decrypt failed. Return code: [", "].")) {
        containerCode_ = code;
    } else if (auto built =
                   NumberBetween(message, "Fail to use RtPatch to build data with error (", ")")) {
        // A code already taken from an "RTPatch returns" line is kept in preference to this one.
        if (!engineCode_) engineCode_ = built;
    } else if (message.rfind("fail to load the RtPatch build library", 0) == 0) {
        // Only the file name is noted; Cause joins it to the engine folder.
        unloadedLibrary_ = "pbld64.dll";
    } else if (message.rfind("fail to load the RtPatch apply library", 0) == 0) {
        unloadedLibrary_ = "patchw64.dll";
    }
    for (const char *prefix : {"Fail to decrypt old pattern file(", "Fail to decrypt pattern file(",
                               "Fail to encrypt new pattern file("}) {
        // The last matching line wins here, whereas failedPath_ below keeps the first.
        if (auto path = FirstPathAfter(message, prefix)) failedFile_ = *path;
    }
    // The file operations that fail for a reason of the system's (a full disk, no access).
    for (const char *prefix :
         {"Write file", "Read file", "Read the ", "Write the ", "Write filename",
          "Can not open file(", "Can not move the new pattern file(",
          "Can not remove the dropped pattern file("}) {
        if (message.rfind(prefix, 0) != 0 || !failedPath_.empty()) continue;
        // The search starts at the last character of the prefix. "Can not open file(" has 18
        // characters, so it starts at 17, on the bracket itself; after "Read the " it runs on to
        // the next bracket in the line.
        const size_t open = message.find('(', std::strlen(prefix) - 1);
        // Without an opening bracket the start of 0 only keeps the call valid; the result is then
        // not used.
        const size_t close = message.find(')', open == std::string::npos ? 0 : open);
        if (open != std::string::npos && close != std::string::npos) {
            failedPath_ = message.substr(open + 1, close - open - 1);
        }
    }
}

// The order sets the priority when several causes were noted: a library that did not load, then a
// container code, an engine code and last a failed file operation. Nothing is returned when the
// log gave no cause.
std::optional<std::string> HostReporter::Cause() const {
    if (!unloadedLibrary_.empty()) {
        const std::string library = Utf8Of(PathOf(names_.engine) / unloadedLibrary_);
        // Looks at the disk now, to tell a library that is absent from one that is there but would
        // not load.
        if (KindOf(library) != PathKind::kFile) return "'" + library + "' not found";
        return "'" + library + "' cannot be loaded";
    }
    if (containerCode_) {
        // Used when a container code came without a line naming the file.
        std::string file = "a pattern file";
        if (!failedFile_.empty()) {
            file.assign(1, '\'');
            file += ShownPath(failedFile_);
            file += '\'';
        }
        return file + " " + ContainerCodeText(*containerCode_) + " (container code " +
               std::to_string(*containerCode_) + ")";
    }
    if (engineCode_) return EngineCodeText(*engineCode_, names_.diff);
    // systemError_ is filled in by Finish, so before that call this branch gives nothing.
    if (!failedPath_.empty() && systemError_ != 0) return FileFailureText();
    return std::nullopt;
}

void HostReporter::ShowSteps() {
    if (step_ == 0 || steps_.empty()) return;
    std::string status =
        std::to_string(step_) + "/" + std::to_string(steps_.size()) + " " + steps_[step_ - 1].shown;
    if (files_ > 0) status += ": " + std::to_string(files_);
    // The bar shows completed steps: in step 2 of 4 it stands at 1/4, or 0.25. The full 1.0 is
    // left to CMD_END.
    console_.Progress(label_, static_cast<double>(step_ - 1) / static_cast<double>(steps_.size()),
                      status);
}

// Prints in order of arrival and then empties the list, so a held line is not printed twice.
void HostReporter::FlushHeldError() {
    for (const std::string &held : heldErrors_) console_.Diagnostic("error: " + held);
    heldErrors_.clear();
}

std::string HostReporter::FileFailureText() const {
    const std::string path = ShownPath(failedPath_);
    std::string text = "'" + path + "': " + nol::platform::SystemErrorText(systemError_);
    // Space figures are added for a full disk only.
    if (systemError_ != nol::platform::kErrorDiskFull) return text;
    const std::string folder = Utf8Of(PathOf(path).parent_path());
    const auto free = nol::platform::FreeDiskSpace(folder);
    // The needed size holds for one folder, so it is given only when the failing file lies
    // directly in that folder. SameEntry lets different spellings match. For another folder only
    // the free space is shown.
    if (!spaceFolder_.empty() && SameEntry(folder, spaceFolder_) && spaceNeeded_ > 0) {
        text += "; it needs about " + Grouped(spaceNeeded_) + " bytes there";
        if (free) text += ", " + Grouped(*free) + " are free";
    } else if (free) {
        text += "; " + Grouped(*free) + " bytes are free in '" + folder + "'";
    }
    return text;
}

// Call it once when the operation ends, straight after the library returns, as another call in
// between could replace the last system error.
void HostReporter::Finish(int32_t code) {
    // Taken before anything else runs: the reason of the operation that failed last.
    if (code != ERR_SUCCESS && !failedPath_.empty()) systemError_ = nol::platform::LastError();
    // A last error line that merely says the same as the result code is dropped; the ones before
    // it are still printed.
    if (!heldErrors_.empty() && code != ERR_SUCCESS && heldErrors_.back() == ResultText(code)) {
        heldErrors_.pop_back();
    }
    FlushHeldError();
    console_.ClearProgress();
}

// Takes the place of Finish for a failure that turns out to be none. Only the held lines are
// dropped; causes already noted stay in their fields.
void HostReporter::Dismiss() {
    heldErrors_.clear();
    console_.ClearProgress();
}

}  // namespace nolcli
