// The diagnostic and progress writers through which every part of the library talks to the
// host's callback, and the result-code messages.
#pragma once

#include <cstdint>

#include "nolpatch/nolpatch.h"

namespace nol {

inline constexpr int kResultCodeCount = 13;

// The fixed message of a result code 0..12; any other code gives the message of ERR_GENERIC.
const char *ResultMessage(int32_t code);

// The library's version text, one constant.
inline constexpr const char *kVersionText = "1.0.0.2062";

// Writes one diagnostic line "p(<pid>)t(<tid>): <message>" through `callback` as CMD_LOG at
// `level`. The message is cut after 2047 bytes and so is the whole line. Nothing is formatted
// when `callback` is null. The format dialect: %s (8-bit text; null prints "(null)"), %d, %u,
// %p (16 upper-case hex digits, no prefix) and %%.
void LogMessage(UserCallback callback, void *userData, int32_t level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// Sends CMD_PROGRESS `percent` unless it equals the last percentage reported in this process;
// returns the host's answer, or 0 when nothing was sent. An answer of 1 is noted at LOG_INFO.
int32_t ReportProgress(UserCallback callback, void *userData, int32_t percent);

// The process-wide last reported percentage (-1 at load, never reset). The build's per-file
// reports follow the same rule and read it through here.
int32_t LastReportedPercent();

}  // namespace nol
