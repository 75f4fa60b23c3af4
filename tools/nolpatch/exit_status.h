// The tool's exit statuses: the library's result codes 0..12 as they are, and the usage error
// of sysexits.h; and the closing line of every failed command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/nolpatch/argument_checks.h"
#include "tools/nolpatch/console.h"

namespace nolcli {

inline constexpr int kExitUsage = 64;  // EX_USAGE: bad command line

// The message of a result code 0..12, as the library words it.
const char *ResultText(int32_t code);

// "<what> failed: <message> (<code>)", the closing line of a failed library call, with ": <cause>"
// after it when the library's lines told the tool more.
std::string FailureLine(const std::string &what, int32_t code,
                        const std::optional<std::string> &cause = std::nullopt);

// Prints the closing line of a failed command (also under -q) and gives `code` back.
int ReportFailure(Console &console, const std::string &what, int32_t code,
                  const std::optional<std::string> &cause = std::nullopt);

// The same for a failure the tool found itself: "<what> failed: <cause> (<code>)".
int ReportRefusal(Console &console, const std::string &what, const Refusal &refusal);

}  // namespace nolcli
