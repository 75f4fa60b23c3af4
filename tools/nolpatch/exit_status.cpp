#include "tools/nolpatch/exit_status.h"

#include <cstdio>

#include "nolpatch/nolpatch.h"
#include "tools/nolpatch/json.h"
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

namespace {

// Whether `token` names an operand: "SRC", "DIFF", "--temp".
bool IsRole(const std::string &token) {
    if (token.empty()) return false;
    if (token.rfind("--", 0) == 0) return token.size() > 2;
    for (const char c : token) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

// The operand a closing line's cause names first: "SRC 'x': ..." or "'<file>' is ...".
JsonObject ObjectOf(const std::string &cause) {
    JsonObject object;
    const size_t open = cause.find('\'');
    if (open == std::string::npos) return object;
    const std::string before = cause.substr(0, open);
    const bool roleFirst =
        before.size() > 1 && before.back() == ' ' && IsRole(before.substr(0, before.size() - 1));
    if (!before.empty() && !roleFirst) return object;
    // The path ends at the quote that a ':', a blank or the end follows.
    size_t close = open;
    do {
        close = cause.find('\'', close + 1);
        if (close == std::string::npos) return object;
    } while (close + 1 < cause.size() && cause[close + 1] != ':' && cause[close + 1] != ' ');
    if (roleFirst) object.Add("role", before.substr(0, before.size() - 1));
    return object.Add("path", cause.substr(open + 1, close - open - 1));
}

// The document of a failure, for a command run with --json, unless it wrote its own.
void WriteFailureDocument(Console &console, int32_t code, const std::string &closingLine,
                          const std::string &cause) {
    if (console.jsonCommand().empty() || console.documentWritten()) return;
    const JsonObject object = ObjectOf(cause);
    const std::string objectText = object.Text();
    std::printf("%s\n", JsonObject()
                            .Add("command", console.jsonCommand())
                            .Add("status", code)
                            .Add("error", closingLine)
                            .AddRaw("object", objectText == "{}" ? std::string("null") : objectText)
                            .Text()
                            .c_str());
    console.MarkDocumentWritten();
}

}  // namespace

int ReportFailure(Console &console, const std::string &what, int32_t code,
                  const std::optional<std::string> &cause) {
    const std::string closing = FailureLine(what, code, cause);
    console.Line(closing);
    WriteFailureDocument(console, code, closing, cause.value_or(""));
    return code;
}

int ReportRefusal(Console &console, const std::string &what, const Refusal &refusal) {
    const std::string closing =
        what + " failed: " + refusal.cause + " (" + std::to_string(refusal.code) + ")";
    console.Line(closing);
    WriteFailureDocument(console, refusal.code, closing, refusal.cause);
    return refusal.code;
}

}  // namespace nolcli
