// A minimal host of the library for the process-level tests of the commit: each command is one
// exported call (or, for pack, the library's own container routine), its result the exit status.
//   commit_host pack PLAIN ENCRYPTED
//   commit_host build OLD NEW DIFF TEMP ENGINE
//   commit_host apply SRC DIFF DST TEMP ENGINE
//   commit_host hash SET TEMP            (prints the digest as hex)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "nolpatch/nolpatch.h"
#include "protection/cipher.h"
#include "protection/container.h"
#include "support/wide.h"

namespace {

using nol::test::LibPath;
using nol::test::WString;

int32_t PrintLine(uint32_t cmd, int32_t arg, const char *text, void *) {
    if (cmd == CMD_LOG && arg >= LOG_WARNING && text != nullptr) std::fprintf(stderr, "%s\n", text);
    return 0;
}

int Pack(const char *plainPath, const char *encryptedPath) {
    std::ifstream in(plainPath, std::ios::binary);
    std::string plain((std::istreambuf_iterator<char>(in)), {});
    for (char &c : plain) c = static_cast<char>(c ^ nol::PlainMask());
    nol::UniqueBytes out;
    uint32_t length = 0;
    if (nol::CryptPatternBuffer(reinterpret_cast<const uint8_t *>(plain.data()),
                                static_cast<int32_t>(plain.size()), &out, &length, 1) != 0) {
        return 1;
    }
    std::ofstream(encryptedPath, std::ios::binary)
        .write(reinterpret_cast<const char *>(out.get()), length);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    auto arg = [&](int i) { return LibPath(argv[i]); };
    if (command == "pack" && argc == 4) return Pack(argv[2], argv[3]);
    if (command == "build" && argc == 7) {
        const WString o = arg(2), n = arg(3), d = arg(4), t = arg(5), l = arg(6);
        NolPbParams_t p{o.c_str(), n.c_str(), d.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
        return NolPatchBuild(&p, 0, PrintLine, nullptr, 0, 0);
    }
    if (command == "apply" && argc == 7) {
        const WString s = arg(2), d = arg(3), o = arg(4), t = arg(5), l = arg(6);
        NolPaParams_t p{s.c_str(), d.c_str(), o.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
        return NolPatchApply(&p, 0, PrintLine, nullptr, 0, 0);
    }
    if (command == "hash" && argc == 4) {
        char digest[17] = {};
        const WString s = arg(2), t = arg(3);
        const int32_t code = NolGetHash(s.c_str(), t.c_str(), digest, 17, PrintLine, nullptr, 0, 0);
        for (size_t i = 0; i < std::strlen(digest); ++i) {
            std::printf("%02x", static_cast<unsigned char>(digest[i]));
        }
        std::printf("\n");
        return code;
    }
    std::fprintf(stderr, "usage: commit_host pack|build|apply|hash ...\n");
    return 2;
}
