// A host of the library linked with its static parts, so that it reaches the platform layer's
// fault switch: it leaves a folder as a kill at a chosen file operation of an apply would, for
// the process-level tests that then kill the recovery (kill_test.py).
//   fault_host renames SRC DIFF DST TEMP ENGINE
//       runs a clean apply and prints the index of each of its file operations that renames a
//       file of DST's set (aside, or a staged file into its place), one a line
//   fault_host apply-cut K SRC DIFF DST TEMP ENGINE
//       applies with the K-th file operation and every later one failing, as the disk is left by
//       a process killed there; exits 0 whatever the apply returned
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "platform/console.h"
#include "platform/durability_model.h"
#include "platform/platform.h"
#include "support/wide.h"

namespace {

using nol::test::LibPath;
using nol::test::WString;
namespace durability = nol::platform::durability;

int32_t Apply(const std::vector<std::string> &args, size_t first) {
    const WString s = LibPath(args[first]), d = LibPath(args[first + 1]),
                  o = LibPath(args[first + 2]), t = LibPath(args[first + 3]),
                  l = LibPath(args[first + 4]);
    NolPaParams_t p{s.c_str(), d.c_str(), o.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
    return NolPatchApply(&p, 0, nullptr, nullptr, 0, 0);
}

bool Reserved(const std::string &name) {
    std::string folded = name;
    for (char &c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded.rfind("~nol_", 0) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args = nol::platform::ProgramArguments(argc, argv);
    const std::string command = args.size() > 1 ? args[1] : "";
    if (command == "renames" && args.size() == 7) {
        durability::Start();
        const int32_t result = Apply(args, 2);
        durability::Stop();
        if (result != ERR_SUCCESS) return result;
        const std::string folder = std::filesystem::path(args[4]).filename().string();
        for (const auto &op : durability::Operations()) {
            if (op.kind != durability::Operation::Kind::kMove) continue;
            const std::filesystem::path from(op.path), to(op.to);
            if (from.parent_path().filename() != folder) continue;
            if (!Reserved(from.filename().string()) || !Reserved(to.filename().string())) {
                std::printf("%llu\n", static_cast<unsigned long long>(op.index));
            }
        }
        return 0;
    }
    if (command == "apply-cut" && args.size() == 8) {
        char *end = nullptr;
        const unsigned long long k = std::strtoull(args[2].c_str(), &end, 10);
        if (end == args[2].c_str() || *end != 0 || k == 0) return 2;
        nol::platform::FailFileOperationsFrom(k);
        Apply(args, 3);
        return 0;
    }
    std::fprintf(stderr, "usage: fault_host renames|apply-cut ...\n");
    return 2;
}
