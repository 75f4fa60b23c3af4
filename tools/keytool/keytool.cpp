// nolpatch-keytool: writes a new, valid key-material file made from random values.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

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

// Writes next to the target and renames over it, so that a failed write never leaves a
// partial key file behind. The file is readable by its owner only.
bool WriteKeyFile(const std::filesystem::path &target, const std::string &text, bool force) {
    std::error_code error;
    if (!force && std::filesystem::exists(target, error)) {
        std::fprintf(stderr,
                     "nolpatch-keytool: %s exists; pattern files written with it would become "
                     "unreadable (use --force to replace it)\n",
                     target.string().c_str());
        return false;
    }
    std::filesystem::path part = target;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::fprintf(stderr, "nolpatch-keytool: cannot write %s\n", part.string().c_str());
            std::filesystem::remove(part, error);
            return false;
        }
    }
    std::filesystem::permissions(
        part, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    std::filesystem::rename(part, target, error);
    if (error) {
        std::fprintf(stderr, "nolpatch-keytool: cannot create %s: %s\n", target.string().c_str(),
                     error.message().c_str());
        std::filesystem::remove(part, error);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool force = false;
    const char *output = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--force") {
            force = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "nolpatch-keytool: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        } else if (output != nullptr) {
            std::fprintf(stderr, "nolpatch-keytool: more than one OUTPUT\n%s", kUsage);
            return 2;
        } else {
            output = argv[i];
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
