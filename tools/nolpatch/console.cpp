/*
 * Shares standard error between diagnostic lines and a single progress bar line. Progress composes
 * the bar, stores it in bar_ and sets barShown_; Line then wipes the bar, prints its text and
 * draws the stored bar again below. Draw and Erase do nothing unless a bar is shown and
 * drawsProgress() holds, so callers need no checks of their own.
 */
#include "tools/nolpatch/console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/console.h"

namespace nolcli {
namespace {

constexpr const char *kEraseLine = "\r\033[K";

size_t TerminalColumns() {
    const size_t columns = nol::platform::TerminalColumns();
    // The fallback for an unknown width also keeps `columns - 1` in Progress from wrapping around
    // at zero.
    return columns > 0 ? columns : 80;
}

}  // namespace

bool StderrIsTerminal() {
    return nol::platform::IsTerminal(nol::platform::StandardStream::kError);
}

Console::Console(Verbosity verbosity, bool terminal) : verbosity_(verbosity), terminal_(terminal) {}

Console::~Console() {
    ClearProgress();
}

void Console::Line(std::string_view text) {
    Erase();
    std::fprintf(stderr, "nolpatch: %.*s\n", static_cast<int>(text.size()), text.data());
    Draw();
}

std::string Console::NoticeText(std::string_view text) const {
    if (verbosity_ == Verbosity::kQuiet) return {};
    return std::string(drawsProgress() ? kEraseLine : "") + "nolpatch: " + std::string(text) + "\n";
}

void Console::Progress(std::string_view label, double fraction, std::string_view status) {
    if (!drawsProgress()) return;
    // A fraction above 1 would make `filled` exceed `width`, and the unsigned `width - filled`
    // would wrap.
    fraction = std::clamp(fraction, 0.0, 1.0);
    // A bar of fixed width, so that it does not jump as the status text changes; narrower on
    // a narrow terminal.
    const size_t columns = TerminalColumns();
    // With 80 columns and a 10-character label, room is 46, which the next line cuts to 30.
    const size_t room = columns > label.size() + 24 ? columns - label.size() - 24 : 10;
    const size_t width = std::clamp<size_t>(room, 10, 30);
    const auto filled = static_cast<size_t>(std::lround(fraction * static_cast<double>(width)));
    std::string line(label);
    line += " [";
    line.append(filled, '#');
    line.append(width - filled, '.');
    line += "] ";
    line += status;
    // Staying one column short keeps the bar on one row, since kEraseLine wipes only the current
    // row.
    if (line.size() >= columns) line.resize(columns - 1);
    if (barShown_ && line == bar_) return;
    bar_ = std::move(line);
    barShown_ = true;
    Draw();
}

void Console::ClearProgress() {
    // Must come before barShown_ is reset, because Erase returns early once no bar is shown.
    Erase();
    barShown_ = false;
    bar_.clear();
}

void Console::Draw() {
    if (!barShown_ || !drawsProgress()) return;
    std::fprintf(stderr, "%s%s", kEraseLine, bar_.c_str());
    std::fflush(stderr);
}

void Console::Erase() {
    if (!barShown_ || !drawsProgress()) return;
    std::fputs(kEraseLine, stderr);
    std::fflush(stderr);
}

}  // namespace nolcli
