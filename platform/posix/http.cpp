// HttpGet over libcurl. libcurl verifies certificates and host names by default and takes the
// proxy from http_proxy, https_proxy and no_proxy; this file only bounds what it may do
// (schemes, redirects, timeouts, bytes) and reads the final answer's head itself, so that a
// range answer and the body's length are known before the first body byte is taken.
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/http_head.h"

namespace nol::platform {

namespace {

using Clock = std::chrono::steady_clock;

void InitializeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// What one transfer knows while libcurl runs it.
struct Transfer {
    const HttpRequest *request = nullptr;
    const HttpCallbacks *callbacks = nullptr;
    CURL *easy = nullptr;
    http::HeadParser parser;
    HttpResponse response;
    HttpHead lastRedirect;  // a redirect libcurl could not follow (no Location) is the answer
    bool headDone = false;  // the final head was read (and, for a 2xx, given to onHead)
    bool skipBody = false;  // a non-2xx answer: its body is not read
    bool stopped = false;   // a callback asked to stop
    bool tooLarge = false;
    bool idle = false;  // silent past the read timeout
    Clock::time_point start = Clock::now();
    Clock::time_point lastByte = start;
    bool anyByte = false;
};

// Called at the blank line ending a head. A redirect's head is skipped (libcurl follows it); the
// final one is checked against the limit and, for a 2xx, handed to onHead.
bool FinishHead(Transfer *t) {
    HttpHead head = t->parser.Take();
    if (http::IsRedirect(head.status) || (head.status >= 100 && head.status < 200)) {
        // libcurl reads the next head itself (or stops with too many redirects).
        if (http::IsRedirect(head.status)) t->lastRedirect = head;
        return true;
    }
    t->response.head = head;
    t->headDone = true;
    if (head.status < 200 || head.status > 299) {
        t->skipBody = true;
        return true;
    }
    if (head.bodyLength >= 0 && static_cast<uint64_t>(head.bodyLength) > t->request->maxBytes) {
        t->tooLarge = true;
        return false;
    }
    if (t->callbacks->onHead && !http::CallCaller([&] { return t->callbacks->onHead(head); })) {
        t->stopped = true;
        return false;
    }
    return true;
}

size_t OnHeader(char *data, size_t size, size_t count, void *context) {
    auto *t = static_cast<Transfer *>(context);
    const size_t bytes = size * count;
    t->lastByte = Clock::now();
    t->anyByte = true;
    const std::string_view line(data, bytes);
    if (line == "\r\n" || line == "\n") return FinishHead(t) ? bytes : 0;
    t->parser.Line(line);
    return bytes;
}

size_t OnBody(char *data, size_t size, size_t count, void *context) {
    auto *t = static_cast<Transfer *>(context);
    const size_t bytes = size * count;
    t->lastByte = Clock::now();
    t->anyByte = true;
    if (!t->headDone) return bytes;  // a redirect's body, should libcurl hand one over
    if (t->skipBody) return 0;       // stop: the status says all that is needed
    if (bytes > t->request->maxBytes - t->response.bodyBytes) {
        t->tooLarge = true;
        return 0;
    }
    if (bytes == 0) return 0;
    const auto *piece = reinterpret_cast<const uint8_t *>(data);
    if (t->callbacks->onBody &&
        !http::CallCaller([&] { return t->callbacks->onBody(piece, bytes); })) {
        t->stopped = true;
        return 0;
    }
    t->response.bodyBytes += bytes;
    return bytes;
}

// libcurl calls this often while bytes flow and about once a second while none do: the read
// timeout counts from the last byte, or from the moment the connection was made.
int OnProgress(void *context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *t = static_cast<Transfer *>(context);
    Clock::time_point from = t->lastByte;
    if (!t->anyByte) {
        curl_off_t connected = 0;  // microseconds from the start to the request being sent
        if (curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &connected) != CURLE_OK ||
            connected <= 0) {
            return 0;  // still connecting: the connect timeout governs
        }
        from = t->start + std::chrono::microseconds(connected);
    }
    if (Clock::now() - from > std::chrono::milliseconds(t->request->readTimeoutMs)) {
        t->idle = true;
        return 1;
    }
    return 0;
}

HttpOutcome OutcomeOf(CURLcode code, const Transfer &t) {
    if (t.tooLarge) return HttpOutcome::kTooLarge;
    if (t.stopped) return HttpOutcome::kStopped;
    if (t.idle) return HttpOutcome::kTimeout;
    switch (code) {
        case CURLE_OK:
            return HttpOutcome::kOk;
        case CURLE_WRITE_ERROR:
            // Only our own refusal of a non-2xx body ends a transfer this way.
            return t.skipBody ? HttpOutcome::kOk : HttpOutcome::kNetwork;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpOutcome::kRedirect;
        case CURLE_URL_MALFORMAT:
            return HttpOutcome::kBadUrl;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpOutcome::kTimeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpOutcome::kCertificate;
        default:
            return HttpOutcome::kNetwork;
    }
}

}  // namespace

HttpResponse http::Send(const HttpRequest &request, const HttpCallbacks &callbacks) {
    const http::Scheme scheme = http::SchemeOf(request.url);
    InitializeOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return http::Failure(HttpOutcome::kNetwork, "libcurl could not start a transfer");
    Transfer t;
    t.request = &request;
    t.callbacks = &callbacks;
    t.easy = easy.get();
    char error[CURL_ERROR_SIZE] = {};
    CURL *e = easy.get();
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Once on https, never down to http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                     scheme == http::Scheme::kHttps ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, http::kUserAgent);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    std::string range;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    if (request.rangeStart > 0) {
        range = std::to_string(request.rangeStart) + "-";
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
        if (!request.ifRange.empty()) {
            const std::string line = "If-Range: " + request.ifRange;
            headers.reset(curl_slist_append(nullptr, line.c_str()));
            if (!headers) return http::Failure(HttpOutcome::kNetwork, "out of memory");
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        }
    }
    t.start = t.lastByte = Clock::now();
    const CURLcode code = curl_easy_perform(e);
    // An empty 2xx body never reached OnBody: its head was still handed over in FinishHead.
    t.response.outcome = OutcomeOf(code, t);
    if (t.response.outcome == HttpOutcome::kOk && !t.headDone) {
        if (t.lastRedirect.status != 0) {
            t.response.head = t.lastRedirect;
        } else {
            t.response.outcome = HttpOutcome::kNetwork;
            t.response.error = "no answer";
        }
    } else if (t.response.outcome != HttpOutcome::kOk) {
        t.response.error = error[0] != '\0' ? error : curl_easy_strerror(code);
        if (t.idle) {
            t.response.error = "no byte within " + std::to_string(request.readTimeoutMs) + " ms";
        }
    }
    return t.response;
}

}  // namespace nol::platform
