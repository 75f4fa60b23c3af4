// A minimal host of the library for the process-level tests of the commit and the check that
// Linux and Windows speak the same bytes: each command is one exported call (or, for pack, the
// library's own container routine), its result the exit status.
//   commit_host pack PLAIN ENCRYPTED
//   commit_host build OLD NEW DIFF TEMP ENGINE [OPTION]   (OPTION 0..3, default 0)
//   commit_host apply SRC DIFF DST TEMP ENGINE
//   commit_host hash SET TEMP            (prints the digest as hex)
//   commit_host hold SECONDS COMMAND ...  (the command, held inside its callback for SECONDS once
//                                         its folders are locked: at its first "Preparing" line
//                                         it prints "held" and waits)
// Arguments are taken as UTF-8 (on Windows from the UTF-16 command line), so that folders with
// names outside the ANSI code page reach the library as they are.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "platform/console.h"
#include "protection/cipher.h"
#include "protection/container.h"
#include "support/wide.h"

namespace {

using nol::test::LibPath;
using nol::test::WString;

int g_holdSeconds = 0;

int32_t PrintLine(uint32_t cmd, int32_t arg, const char *text, void *) {
    if (cmd != CMD_LOG || text == nullptr) return 0;
    if (arg >= LOG_WARNING) std::fprintf(stderr, "%s\n", text);
    if (g_holdSeconds > 0 && std::strstr(text, "Preparing") != nullptr) {
        std::printf("held\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(g_holdSeconds));
        g_holdSeconds = 0;
    }
    return 0;
}

// A UTF-8 name as a path: a narrow string would be read in the ANSI code page on Windows.
std::filesystem::path PathOf(const std::string &utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

int Pack(const std::string &plainPath, const std::string &encryptedPath) {
    std::ifstream in(PathOf(plainPath), std::ios::binary);
    if (!in) return 1;
    std::string plain((std::istreambuf_iterator<char>(in)), {});
    for (char &c : plain) c = static_cast<char>(c ^ nol::PlainMask());
    nol::UniqueBytes out;
    uint32_t length = 0;
    if (nol::CryptPatternBuffer(reinterpret_cast<const uint8_t *>(plain.data()),
                                static_cast<int32_t>(plain.size()), &out, &length, 1) != 0) {
        return 1;
    }
    std::ofstream file(PathOf(encryptedPath), std::ios::binary);
    file.write(reinterpret_cast<const char *>(out.get()), length);
    return file.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args = nol::platform::ProgramArguments(argc, argv);
    if (args.size() > 3 && args[1] == "hold") {
        g_holdSeconds = std::atoi(args[2].c_str());
        args.erase(args.begin() + 1, args.begin() + 3);
    }
    const size_t count = args.size();
    const std::string command = count > 1 ? args[1] : "";
    auto arg = [&](size_t i) { return LibPath(args[i]); };
    if (command == "pack" && count == 4) return Pack(args[2], args[3]);
    if (command == "build" && (count == 7 || count == 8)) {
        int32_t option = 0;
        if (count == 8) {
            if (args[7].size() != 1 || args[7][0] < '0' || args[7][0] > '3') return 2;
            option = args[7][0] - '0';
        }
        const WString o = arg(2), n = arg(3), d = arg(4), t = arg(5), l = arg(6);
        NolPbParams_t p{o.c_str(), n.c_str(), d.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
        return NolPatchBuild(&p, option, PrintLine, nullptr, 0, 0);
    }
    if (command == "apply" && count == 7) {
        const WString s = arg(2), d = arg(3), o = arg(4), t = arg(5), l = arg(6);
        NolPaParams_t p{s.c_str(), d.c_str(), o.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
        return NolPatchApply(&p, 0, PrintLine, nullptr, 0, 0);
    }
    if (command == "hash" && count == 4) {
        char digest[17] = {};
        const WString s = arg(2), t = arg(3);
        const int32_t code = NolGetHash(s.c_str(), t.c_str(), digest, 17, PrintLine, nullptr, 0, 0);
        for (size_t i = 0; i < std::strlen(digest); ++i) {
            std::printf("%02x", static_cast<unsigned char>(digest[i]));
        }
        std::printf("\n");
        return code;
    }
    std::fprintf(stderr, "usage: commit_host [hold SECONDS] pack|build|apply|hash ...\n");
    return 2;
}
