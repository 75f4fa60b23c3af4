// nolpatch-keytool: writes a new, valid key-material file made from random values.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/temporary_file.h"
#include "platform/utf.h"
#include "protection/key_file.h"

namespace {

constexpr const char *kUsage =
    "Usage: nolpatch-keytool [--force] [OUTPUT]\n"
    "Writes a new key-material file for the pattern cipher, made from random values, to OUTPUT\n"
    "or to standard output. Build with it through -DNOL_KEY_FILE=OUTPUT.\n"
    "\n"
    "  --force  replace OUTPUT if it exists. Pattern files written with the old key file\n"
    "           can no longer be read without it.\n"
    "  --help   show this text\n";

// Writes next to the target and renames it into place, so that a failed write never leaves a
// partial key file behind. The file is created new and readable by its owner alone from the
// start (a key file is a secret): a name planted beside the target, a link included, makes the
// write fail instead of redirecting it. Without --force an existing target is never replaced.
bool WriteKeyFile(const std::string &target, const std::string &text, bool force) {
    namespace platform = nol::platform;
    const nol::String wideTarget = platform::Utf8ToUtf16Lenient(target);
    const nol::String part = platform::Utf8ToUtf16Lenient(target + ".part");
    if (!force &&
        platform::GetFileAttributes(wideTarget.c_str()) != platform::kInvalidFileAttributes) {
        std::fprintf(stderr,
                     "nolpatch-keytool: %s exists; pattern files written with it would become "
                     "unreadable (use --force to replace it)\n",
                     target.c_str());
        return false;
    }
    platform::TemporaryFile file;
    if (!file.Create(part, platform::FileContent::kPrivate)) {
        const uint32_t error = platform::LastError();
        std::fprintf(stderr, "nolpatch-keytool: cannot create %s.part (error %u)%s\n",
                     target.c_str(), error,
                     error == platform::kErrorFileExists ? ": something is there already" : "");
        return false;
    }
    const auto bytes = std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    const bool written = file.Write(bytes) && file.Finish(platform::TemporaryFile::Flush::kToDisk);
    const auto replace = force ? platform::TemporaryFile::Replace::kExisting
                               : platform::TemporaryFile::Replace::kNever;
    if (!written || !file.MoveTo(wideTarget, replace)) {
        std::fprintf(stderr, "nolpatch-keytool: cannot %s %s (error %u)\n",
                     written ? "create" : "write", target.c_str(), platform::LastError());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool force = false;
    const char *output = nullptr;
    // UTF-8 arguments on every platform (argv is in the ANSI code page on Windows).
    const std::vector<std::string> args = nol::platform::ProgramArguments(argc, argv);
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--force") {
            force = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "nolpatch-keytool: unknown option %s\n%s", args[i].c_str(),
                         kUsage);
            return 2;
        } else if (output != nullptr) {
            std::fprintf(stderr, "nolpatch-keytool: more than one OUTPUT\n%s", kUsage);
            return 2;
        } else {
            output = args[i].c_str();
        }
    }

    try {
        std::random_device device;
        const nol::GeneratedKeys keys =
            nol::GenerateKeyMaterial([&device] { return static_cast<uint32_t>(device()); });
        const std::string text = nol::FormatKeyFile(keys.material);
        if (output == nullptr) {
            std::fputs(text.c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        return WriteKeyFile(output, text, force) ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nolpatch-keytool: %s\n", e.what());
        return 1;
    }
}
