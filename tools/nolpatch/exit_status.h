// The tool's exit statuses: the library's result codes 0..12 as they are, and the usage error
// of sysexits.h.
#pragma once

#include <cstdint>
#include <string>

#include "tools/nolpatch/console.h"

namespace nolcli {

inline constexpr int kExitUsage = 64;  // EX_USAGE: bad command line

// The message of a result code 0..12, as the library words it.
const char *ResultText(int32_t code);

// "<what> failed: <message> (<code>)", the closing line of every failed command.
std::string FailureLine(const std::string &what, int32_t code);

// Prints the closing line of a failed command (also under -q) and gives `code` back.
int ReportFailure(Console &console, const std::string &what, int32_t code);

}  // namespace nolcli
