// HttpGet: the checks of a request that both clients make alike, in front of the platform's
// client (http::Send).
#include <new>
#include <string>
#include <utility>

#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/http_head.h"

namespace nol::platform {

HttpResponse http::Failure(HttpOutcome outcome, std::string error) {
    HttpResponse response;
    response.outcome = outcome;
    response.error = std::move(error);
    return response;
}

HttpResponse HttpGet(const HttpRequest &request, const HttpCallbacks &callbacks) {
    try {
        if (http::SchemeOf(request.url) == http::Scheme::kOther) {
            return http::Failure(HttpOutcome::kBadUrl, "not an http:// or https:// URL");
        }
        if (!http::IsHeaderValue(request.ifRange)) {
            return http::Failure(HttpOutcome::kBadUrl, "a validator that is not a header value");
        }
        return http::Send(request, callbacks);
    } catch (const std::bad_alloc &) {
        return http::Failure(HttpOutcome::kNetwork, "out of memory");
    }
}

}  // namespace nol::platform
