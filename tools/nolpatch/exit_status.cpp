#include "tools/nolpatch/exit_status.h"

#include <array>

#include "nolpatch/nolpatch.h"

namespace nolcli {

const char *ResultText(int32_t code) {
    static constexpr std::array<const char *, 13> kTexts = {
        "Success",
        "Generic ZIM library error",
        "Bad parameters",
        "User cancel ongoing operations",
        "Source file not exist",
        "Source file not valid",
        "Source not match info in diff file",
        "Destination file not exist",
        "Destination file not valid",
        "Difference file not exist",
        "Difference file not valid",
        "Disk access (read/write/delete) fail",
        "Out of memory",
    };
    if (code < ERR_SUCCESS || code > ERR_OUT_OF_MEMORY) return "Unknown result code";
    return kTexts[static_cast<size_t>(code)];
}

std::string FailureLine(const std::string &what, int32_t code) {
    return what + " failed: " + ResultText(code) + " (" + std::to_string(code) + ")";
}

int ReportFailure(Console &console, const std::string &what, int32_t code) {
    console.Line(FailureLine(what, code));
    return code;
}

}  // namespace nolcli
