#include "tools/nolpatch/host_reporter.h"

#include <cctype>
#include <string_view>

#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/interrupt.h"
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
    return pos + 1;
}

}  // namespace

std::string MessageOfLine(const char *line) {
    const std::string_view text(line);
    size_t pos = SkipTaggedNumber(text, 0, 'p');
    if (pos != std::string_view::npos) pos = SkipTaggedNumber(text, pos, 't');
    if (pos != std::string_view::npos && text.substr(pos, 2) == ": ") {
        return Cp1252ToUtf8(text.substr(pos + 2));
    }
    return Cp1252ToUtf8(text);
}

HostReporter::HostReporter(Console &console, std::string label, Progress progress,
                           std::vector<Step> steps, bool cancellable)
    : console_(console),
      label_(std::move(label)),
      progress_(progress),
      steps_(std::move(steps)),
      cancellable_(cancellable) {}

int32_t HostReporter::Callback(uint32_t cmd, int32_t arg, const char *text, void *userData) {
    // No exception may travel back through the library.
    try {
        return static_cast<HostReporter *>(userData)->OnCommand(cmd, arg, text);
    } catch (...) {
        return 0;
    }
}

int32_t HostReporter::OnCommand(uint32_t cmd, int32_t arg, const char *text) {
    switch (cmd) {
        case CMD_START:
            if (progress_ == Progress::kPercent) console_.Progress(label_, 0.0, "  0%");
            return AnswerCancel();
        case CMD_PROGRESS:
            if (progress_ == Progress::kPercent) {
                const std::string status = (arg < 10    ? "  "
                                            : arg < 100 ? " "
                                                        : "") +
                                           std::to_string(arg) + "%";
                console_.Progress(label_, arg / 100.0, status);
            }
            return AnswerCancel();
        case CMD_END:
            if (progress_ == Progress::kSteps && !steps_.empty()) {
                done_ = true;
                console_.Progress(label_, 1.0, "done");
            }
            return 0;
        case CMD_LOG:
            if (text != nullptr) OnLine(arg, MessageOfLine(text));
            return 0;
        default:
            return 0;
    }
}

int32_t HostReporter::AnswerCancel() {
    if (!cancellable_ || !Interrupted()) return 0;
    cancelRequested_ = true;
    return 1;
}

void HostReporter::OnLine(int32_t level, const std::string &message) {
    FlushHeldError();
    if (level == LOG_ERROR) {
        heldError_ = message;
        return;
    }
    if (progress_ == Progress::kSteps && level == LOG_INFO && !done_) {
        bool moved = false;
        for (size_t i = 0; i < steps_.size(); ++i) {
            if (message == steps_[i].line) {
                step_ = i + 1;
                files_ = 0;
                moved = true;
            }
        }
        if (step_ > 0 && message.rfind("File ", 0) == 0) {
            ++files_;
            moved = true;
        }
        if (moved) ShowSteps();
    }
    if (level == LOG_WARNING) {
        console_.Diagnostic("warning: " + message);
    } else if (level == LOG_INFO && console_.verbosity() == Verbosity::kVerbose) {
        console_.Line(message);
    }
}

void HostReporter::ShowSteps() {
    if (step_ == 0 || steps_.empty()) return;
    std::string status =
        std::to_string(step_) + "/" + std::to_string(steps_.size()) + " " + steps_[step_ - 1].shown;
    if (files_ > 0) status += ": " + std::to_string(files_);
    console_.Progress(label_, static_cast<double>(step_ - 1) / static_cast<double>(steps_.size()),
                      status);
}

void HostReporter::FlushHeldError() {
    if (!heldError_) return;
    console_.Diagnostic("error: " + *heldError_);
    heldError_.reset();
}

void HostReporter::Finish(int32_t code) {
    if (heldError_ && code != ERR_SUCCESS && *heldError_ == ResultText(code)) heldError_.reset();
    FlushHeldError();
    console_.ClearProgress();
}

}  // namespace nolcli
