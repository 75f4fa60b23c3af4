// The command line of RTPatchApply32W over arbitrary UTF-16 units (the input's bytes, little
// endian in pairs). Besides memory errors it checks what the apply side relies on: the
// terminated form reads the line up to its first NUL exactly as the counted form reads that
// part, a parsed line has the paths its mode needs, none of them empty or holding a quote, and
// a parsed line spelled again the way the pattern library spells it parses to the same command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "diffengine/format/command_line.h"

namespace {

using namespace nol::diff;
using nol::String;
using nol::StringView;
using nol::Widen;

bool SamePaths(const ApplyCommand &a, const ApplyCommand &b) {
    return a.mode == b.mode && a.folder == b.folder && a.difference == b.difference;
}

bool HoldsQuote(const String &path) {
    return path.find(rtpatch::Char('"')) != String::npos;
}

void CheckParsed(const ApplyCommand &command) {
    if (command.difference.empty() || HoldsQuote(command.difference)) std::abort();
    if (command.mode == ApplyCommand::Mode::kList) {
        if (!command.folder.empty()) std::abort();
    } else if (command.folder.empty() || HoldsQuote(command.folder)) {
        std::abort();
    }
}

// The line as the pattern library writes it for this command.
String Respelled(const ApplyCommand &command) {
    const String quote(1, rtpatch::Char('"'));
    if (command.mode == ApplyCommand::Mode::kList) {
        return Widen(" -NoPathSearch -NOALLOWSPLIT -j -i ") + quote + command.difference + quote;
    }
    return Widen(" -NoPathSearch -NOALLOWSPLIT ") + quote + command.folder + quote + Widen(" ") +
           quote + command.difference + quote;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    String line;
    line.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2) {
        line.push_back(static_cast<rtpatch::Char>(data[i] | data[i + 1] << 8));
    }

    ApplyCommand counted;
    const bool countedOk = ParseCommandLine(StringView(line), &counted);
    if (countedOk) CheckParsed(counted);

    // The entry point sees the line up to its first NUL, which the counted form must agree with.
    ApplyCommand terminated;
    const bool terminatedOk = ParseCommandLine(line.c_str(), &terminated);
    const String prefix = line.substr(0, line.find(rtpatch::Char(0)));
    ApplyCommand ofPrefix;
    const bool prefixOk = ParseCommandLine(StringView(prefix), &ofPrefix);
    if (terminatedOk != prefixOk || (terminatedOk && !SamePaths(terminated, ofPrefix))) {
        std::abort();
    }

    if (countedOk) {
        const String again = Respelled(counted);
        ApplyCommand reparsed;
        if (again.size() <= kMaxCommandLineUnits &&
            (!ParseCommandLine(StringView(again), &reparsed) || !SamePaths(counted, reparsed))) {
            std::abort();
        }
    }
    return 0;
}
