/*
 * Words a failed command's closing line, prints it and hands the same code back, so that a caller
 * can report and return its exit status in one statement.
 */
#include "tools/nolpatch/exit_status.h"

#include "nolpatch/nolpatch.h"
#include "util/log.h"

namespace nolcli {

const char *ResultText(int32_t code) {
    // Codes outside the library's range, such as -1 or 64, get fixed words and never reach its
    // table.
    if (code < ERR_SUCCESS || code > ERR_OUT_OF_MEMORY) return "Unknown result code";
    return nol::ResultMessage(code);  // the library's own table
}

std::string FailureLine(const std::string &what, int32_t code,
                        const std::optional<std::string> &cause) {
    std::string line = what + " failed: " + ResultText(code) + " (" + std::to_string(code) + ")";
    if (cause) line += ": " + *cause;
    return line;
}

int ReportFailure(Console &console, const std::string &what, int32_t code,
                  const std::optional<std::string> &cause) {
    console.Line(FailureLine(what, code, cause));
    return code;
}

int ReportRefusal(Console &console, const std::string &what, const Refusal &refusal) {
    console.Line(what + " failed: " + refusal.cause + " (" + std::to_string(refusal.code) + ")");
    return refusal.code;
}

}  // namespace nolcli
