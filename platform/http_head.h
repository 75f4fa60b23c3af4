// What both HTTP clients share: the scheme check, the reading of an answer's head (status,
// Content-Length, Content-Range, the If-Range validator) and the header-value check.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"

namespace nol::platform::http {

inline constexpr const char *kUserAgent = "nolpatch";

enum class Scheme { kHttp, kHttps, kOther };
Scheme SchemeOf(std::string_view url);

// No CR, LF or other control character: safe to send as a header's value.
bool IsHeaderValue(std::string_view value);

// Reads a head line by line ("HTTP/1.1 206 Partial Content", "Content-Range: bytes 5-9/10", ...);
// a new status line starts a new head.
class HeadParser {
  public:
    void Line(std::string_view line);
    // The head read so far, and a fresh start.
    HttpHead Take();

  private:
    HttpHead head_;
    std::string etag_;
    std::string lastModified_;
};

}  // namespace nol::platform::http
