// The tool's exit statuses: the library's result codes 0..12 as they are, the channel commands'
// 20..28, and the usage error of sysexits.h; and the closing line of every failed command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/nolpatch/argument_checks.h"
#include "tools/nolpatch/console.h"

namespace nolcli {

inline constexpr int kExitUsage = 64;  // EX_USAGE: bad command line

// The channel commands' own outcomes (update, publish, verify), between the library's codes and
// the usage error.
inline constexpr int kExitUpdateAvailable = 20;  // update --check: the channel has an update
inline constexpr int kExitFetchFailed = 21;      // a channel file could not be fetched
inline constexpr int kExitBadSignature = 22;     // the index's signature does not verify
inline constexpr int kExitRollback = 23;         // the index is older than one seen before
inline constexpr int kExitExpired = 24;          // the index has expired
inline constexpr int kExitNoPath = 25;           // the channel has no update for the set
inline constexpr int kExitBadIndex = 26;         // the signed index is not valid
inline constexpr int kExitFileMismatch = 27;     // a fetched file is not the one the index names
inline constexpr int kExitCheckFailed = 28;      // a difference file does not give its release
// How a fetch failed, each its own status so that a host's job can tell a mirror that lacks a
// file from one that is down or slow; kExitFetchFailed is the broken or refused connection.
inline constexpr int kExitNotFound = 29;   // a channel file is not on the server (404, 410)
inline constexpr int kExitHttpError = 30;  // the server answered another error status
inline constexpr int kExitTimeout = 31;    // the server sent nothing within --timeout
inline constexpr int kExitTooLarge = 32;   // a channel file is larger than allowed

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
