/*
 * Turns the argument line of an apply call into an ApplyCommand in one left-to-right scan. A token
 * is either a dash option, which sets a bit, or a quoted path, which is copied out; the bits and
 * the number of paths then pick the mode. The pointer overload only measures the text and passes
 * it to the view overload. The command is written once a form has matched, so a false return
 * leaves it as it was.
 */
#include "diffengine/format/command_line.h"

#include <vector>

namespace nol::diff {
namespace {

bool IsBlank(rtpatch::Char c) {
    return c == ' ' || c == '\t';
}

rtpatch::Char AsciiLower(rtpatch::Char c) {
    return c >= 'A' && c <= 'Z' ? rtpatch::Char(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(StringView a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(static_cast<rtpatch::Char>(b[i]))) return false;
    }
    return true;
}

// Distinct powers of two, so one word can hold the options seen and reveal a repeat.
enum Option : unsigned { kNoPathSearch = 1, kNoAllowSplit = 2, kJ = 4, kI = 8 };

unsigned OptionBit(StringView name) {
    if (EqualsIgnoringCase(name, "NoPathSearch")) return kNoPathSearch;
    if (EqualsIgnoringCase(name, "NoAllowSplit")) return kNoAllowSplit;
    if (EqualsIgnoringCase(name, "j")) return kJ;
    if (EqualsIgnoringCase(name, "i")) return kI;
    return 0;
}

}  // namespace

bool ParseCommandLine(const rtpatch::Char *line, ApplyCommand *command) {
    if (line == nullptr) return false;
    size_t length = 0;
    while (line[length] != 0) {
        // Counting before comparing stops the scan at unit 4096, so an unterminated line is not
        // followed any further.
        if (++length > kMaxCommandLineUnits) return false;
    }
    return ParseCommandLine(StringView(line, length), command);
}

bool ParseCommandLine(StringView line, ApplyCommand *command) {
    if (line.size() > kMaxCommandLineUnits) return false;
    unsigned options = 0;
    std::vector<String> paths;
    size_t i = 0;
    while (true) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i == line.size()) break;
        size_t end = i;
        if (line[i] == '-') {
            while (end < line.size() && !IsBlank(line[end])) ++end;
            const unsigned bit = OptionBit(line.substr(i + 1, end - i - 1));
            if (bit == 0 || (options & bit) != 0 || !paths.empty()) return false;
            options |= bit;
        } else if (line[i] == '"') {
            end = line.find(rtpatch::Char('"'), i + 1);
            if (end == StringView::npos || end == i + 1) return false;
            paths.emplace_back(line.substr(i + 1, end - i - 1));
            ++end;
            // A closing quote must be followed by a blank or the end, so "a""b" is refused rather
            // than read as two paths.
            if (end < line.size() && !IsBlank(line[end])) return false;
        } else {
            return false;
        }
        i = end;
    }
    // With -j alone listing is 4, which is neither 12 nor 0, so neither form matches.
    const unsigned listing = options & (kJ | kI);
    if (listing == (kJ | kI) && paths.size() == 1) {
        command->mode = ApplyCommand::Mode::kList;
        command->folder.clear();
        command->difference = std::move(paths[0]);
        return true;
    }
    if (listing == 0 && paths.size() == 2) {
        command->mode = ApplyCommand::Mode::kApply;
        command->folder = std::move(paths[0]);
        command->difference = std::move(paths[1]);
        return true;
    }
    return false;
}

}  // namespace nol::diff
