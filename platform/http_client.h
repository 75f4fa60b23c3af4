// What the two HTTP clients (platform/posix/http.cpp over libcurl, platform/win32/http.cpp over
// WinHTTP) share beside the head reader of http_head.h. HttpGet (http_get.cpp) checks the request
// and keeps an allocation failure from leaving the call, and hands the rest to Send.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http.h"

namespace nol::platform::http {

// One GET through the platform's client. The request's URL is http:// or https:// and its
// If-Range validator a header value (HttpGet checked both). May throw std::bad_alloc.
HttpResponse Send(const HttpRequest &request, const HttpCallbacks &callbacks);

// A response that failed with `outcome` before any answer came.
HttpResponse Failure(HttpOutcome outcome, std::string error);

// A status that sends the client elsewhere, with the answer's Location.
inline bool IsRedirect(uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs one of the caller's callbacks where no exception may pass (libcurl's C frames): an
// exception counts as the callback asking to stop.
template <class F>
bool CallCaller(F &&f) {
    try {
        return f();
    } catch (...) {
        return false;
    }
}

}  // namespace nol::platform::http
