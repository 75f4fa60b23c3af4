#include "tools/nolpatch/exit_status.h"

#include "nolpatch/nolpatch.h"
#include "util/log.h"

namespace nolcli {

const char *ResultText(int32_t code) {
    if (code < ERR_SUCCESS || code > ERR_OUT_OF_MEMORY) return "Unknown result code";
    return nol::ResultMessage(code);  // the library's own table
}

std::string FailureLine(const std::string &what, int32_t code) {
    return what + " failed: " + ResultText(code) + " (" + std::to_string(code) + ")";
}

int ReportFailure(Console &console, const std::string &what, int32_t code) {
    console.Line(FailureLine(what, code));
    return code;
}

}  // namespace nolcli
