// One HTTP or HTTPS GET through the platform's own client, for the update channel: libcurl on
// POSIX (platform/posix/http.cpp), WinHTTP on Windows (platform/win32/http.cpp). A separate
// target (nol_platform_http), so the library itself never links an HTTP client.
//
// Both clients verify the server's certificate and host name against the system's trust store
// (never switched off), use the platform's proxy settings (libcurl: http_proxy, https_proxy,
// no_proxy; WinHTTP: the system's automatic proxy, else the user's proxy configuration), take
// only http:// and https:// URLs, follow a bounded number of redirects and never one from https
// to http. Retries are the caller's: one call is one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace nol::platform {

struct HttpRequest {
    std::string url;  // http:// or https://, already percent-escaped
    // Asks for the body from this byte on (Range: bytes=N-) when more than 0.
    uint64_t rangeStart = 0;
    // Sent as If-Range with a range request: a server whose file changed since (another ETag or
    // Last-Modified) answers the whole new file with 200 instead of the rest of the old.
    std::string ifRange;
    // The most body bytes the caller takes: a larger announced length stops the request before
    // the body, and a body running past it stops the transfer (kTooLarge).
    uint64_t maxBytes = 0;
    uint32_t connectTimeoutMs = 10000;
    // The longest time without a byte (headers or body) before the request is given up.
    uint32_t readTimeoutMs = 30000;
    uint32_t maxRedirects = 5;
};

enum class HttpOutcome {
    kOk,           // an answer came; for a 2xx status its whole body went to the sink
    kBadUrl,       // not an http:// or https:// URL the client accepts
    kNetwork,      // no connection, or it broke off (the body ended early)
    kTimeout,      // no connection within the connect timeout, or silent past the read timeout
    kCertificate,  // TLS failed: the certificate or host name did not verify, or the handshake
    kRedirect,     // too many redirects, or one to an insecure or unsupported scheme
    kTooLarge,     // the body is larger than maxBytes
    kStopped,      // the head or body callback asked to stop
};

// The final answer's status and what its headers say about the body. Redirects are followed
// before it; their heads are not reported.
struct HttpHead {
    uint32_t status = 0;
    // The offset of the body's first byte in the whole file: the start of a 206 answer's
    // Content-Range, else 0.
    uint64_t bodyStart = 0;
    // The body's length when announced (Content-Length), else -1.
    int64_t bodyLength = -1;
    // The whole file's length: Content-Range's total for a 206, the body's length for a 200; -1
    // when not known.
    int64_t totalLength = -1;
    // A validator for If-Range: the ETag when strong, else Last-Modified; may be empty.
    std::string validator;
};

struct HttpResponse {
    HttpOutcome outcome = HttpOutcome::kOk;
    HttpHead head;           // status 0 when no answer came
    uint64_t bodyBytes = 0;  // body bytes handed to the sink
    std::string error;       // the client's own words for a failure; empty on kOk
};

struct HttpCallbacks {
    // Called once with the final answer's head, before any of its body. Only for a 2xx answer;
    // false stops the request (kStopped). May be empty.
    std::function<bool(const HttpHead &head)> onHead;
    // Each piece of a 2xx answer's body, in order; false stops the transfer (kStopped). The
    // body of any other answer is not read.
    std::function<bool(const uint8_t *data, size_t size)> onBody;
};

// One GET. Blocks until the answer is complete or the request failed; never throws.
HttpResponse HttpGet(const HttpRequest &request, const HttpCallbacks &callbacks);

}  // namespace nol::platform
