// HttpGet over WinHTTP, the system's own client (winhttp.dll). WinHTTP verifies certificates and
// host names by default; this file never turns that off. The proxy is the system's: WinHTTP's
// automatic proxy where the system has it (Windows 8.1 on), else the user's proxy configuration
// (a named proxy, or the automatic configuration it names). Redirects are followed here rather
// than by WinHTTP, so that the limit and the refusal of https -> http hold on every version.
#include "platform/win32/internal.h"

#include <winhttp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/http_head.h"
#include "platform/utf.h"

namespace nol::platform {

namespace {

struct InternetCloser {
    void operator()(void *handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

std::wstring Wide(std::string_view utf8) {
    const std::optional<String> units = Utf8ToUtf16(utf8);
    if (!units) return {};
    return std::wstring(units->begin(), units->end());
}

HttpOutcome OutcomeOfError(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // Wine passes the socket's own error through
            return HttpOutcome::kTimeout;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return HttpOutcome::kCertificate;
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return HttpOutcome::kBadUrl;
        default:
            return HttpOutcome::kNetwork;
    }
}

std::string DescribeError(DWORD error) {
    std::string text;
    switch (OutcomeOfError(error)) {
        case HttpOutcome::kTimeout:
            text = "no answer within the timeout";
            break;
        case HttpOutcome::kCertificate:
            text = "the server's certificate did not verify";
            break;
        default:
            text = "the connection failed";
            break;
    }
    return text + " (WinHTTP error " + std::to_string(error) + ")";
}

HttpResponse FailWithLastError() {
    const DWORD error = GetLastError();
    return http::Failure(OutcomeOfError(error), DescribeError(error));
}

// The parts of an absolute URL that WinHTTP's calls take.
struct UrlParts {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query, from the first '/'
};

std::optional<UrlParts> Split(const std::wstring &url) {
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        return std::nullopt;
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return std::nullopt;
    }
    UrlParts out;
    out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    out.port = parts.nPort;
    out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr)
        out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (out.path.empty()) out.path = L"/";
    if (out.host.empty()) return std::nullopt;
    return out;
}

// A redirect's Location against the URL it came from: absolute, scheme-relative ("//host/x"),
// absolute-path ("/x") or relative to the current folder ("x").
std::string Resolve(const std::string &base, const std::string &location) {
    if (http::SchemeOf(location) != http::Scheme::kOther) return location;
    const size_t schemeEnd = base.find("://");
    if (schemeEnd == std::string::npos) return location;
    if (location.rfind("//", 0) == 0) return base.substr(0, schemeEnd + 1) + location;
    const size_t pathStart = base.find('/', schemeEnd + 3);
    const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string folder = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    folder = folder.substr(0, folder.find_first_of("?#"));
    folder.erase(folder.rfind('/') + 1);
    return origin + folder + location;
}

// The proxy of the user's configuration for `url`, set on the request; for a session that could
// not take WinHTTP's automatic proxy (before Windows 8.1). Nothing is set where none applies.
void ApplyUserProxy(HINTERNET session, HINTERNET request, const std::wstring &url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return;
    const auto release = [](wchar_t *text) {
        if (text != nullptr) GlobalFree(text);
    };
    WINHTTP_PROXY_INFO info = {};
    bool found = false;
    if (config.fAutoDetect || config.lpszAutoConfigUrl != nullptr) {
        WINHTTP_AUTOPROXY_OPTIONS options = {};
        if (config.lpszAutoConfigUrl != nullptr) {
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
        } else {
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags =
                WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        options.fAutoLogonIfChallenged = TRUE;
        found = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info) != FALSE;
    }
    if (!found && config.lpszProxy != nullptr) {
        WINHTTP_PROXY_INFO named = {};
        named.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        named.lpszProxy = config.lpszProxy;
        named.lpszProxyBypass = config.lpszProxyBypass;
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
    } else if (found) {
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
        release(info.lpszProxy);
        release(info.lpszProxyBypass);
    }
    release(config.lpszAutoConfigUrl);
    release(config.lpszProxy);
    release(config.lpszProxyBypass);
}

// One session per call: its proxy mode and its timeouts.
InternetHandle OpenSession(const HttpRequest &request, bool *automaticProxy) {
    InternetHandle session(WinHttpOpen(Wide(http::kUserAgent).c_str(),
                                       WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    *automaticProxy = session != nullptr;
    if (!session) {
        session.reset(WinHttpOpen(Wide(http::kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session) return session;
    // Resolving and connecting under the connect timeout; sending and each wait for bytes under
    // the read timeout, which WinHTTP counts per receive: a silence, not the whole transfer.
    const int connect = static_cast<int>(request.connectTimeoutMs);
    const int read = static_cast<int>(request.readTimeoutMs);
    if (!WinHttpSetTimeouts(session.get(), connect, connect, read, read)) session.reset();
    return session;
}

// The raw head of the answer, through the shared head reader.
HttpHead ReadHead(HINTERNET request) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    if (bytes == 0 ||
        !WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
        return HttpHead{};
    }
    raw.resize(bytes / sizeof(wchar_t));
    const std::string text =
        Utf16ToUtf8(StringView(reinterpret_cast<const NolChar *>(raw.data()), raw.size()));
    http::HeadParser parser;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        parser.Line(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    return parser.Take();
}

std::string Location(HINTERNET request) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    if (bytes == 0) return {};
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                             value.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    value.resize(bytes / sizeof(wchar_t));
    return Utf16ToUtf8(StringView(reinterpret_cast<const NolChar *>(value.data()), value.size()));
}

// The body of a 2xx answer, piece by piece to the sink, within maxBytes.
HttpResponse ReadBody(HINTERNET request, const HttpRequest &ask, const HttpCallbacks &callbacks,
                      HttpResponse response) {
    std::vector<uint8_t> buffer(64 * 1024);
    while (true) {
        DWORD got = 0;
        if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
            const DWORD error = GetLastError();
            response.outcome = OutcomeOfError(error);
            response.error = DescribeError(error);
            return response;
        }
        if (got == 0) break;
        const int64_t announced = response.head.bodyLength;
        if (announced >= 0 && got > static_cast<uint64_t>(announced) - response.bodyBytes) {
            // Bytes past the announced length are not the file's (Wine hands them over).
            got = static_cast<DWORD>(static_cast<uint64_t>(announced) - response.bodyBytes);
            if (got == 0) break;
        }
        if (got > ask.maxBytes - response.bodyBytes) {
            response.outcome = HttpOutcome::kTooLarge;
            response.error = "more than " + std::to_string(ask.maxBytes) + " bytes";
            return response;
        }
        const uint8_t *piece = buffer.data();
        if (callbacks.onBody && !http::CallCaller([&] { return callbacks.onBody(piece, got); })) {
            response.outcome = HttpOutcome::kStopped;
            return response;
        }
        response.bodyBytes += got;
    }
    const int64_t announced = response.head.bodyLength;
    if (announced >= 0 && response.bodyBytes < static_cast<uint64_t>(announced)) {
        response.outcome = HttpOutcome::kNetwork;
        response.error = "the connection closed with " +
                         std::to_string(static_cast<uint64_t>(announced) - response.bodyBytes) +
                         " bytes left to read";
    }
    return response;
}

}  // namespace

HttpResponse http::Send(const HttpRequest &ask, const HttpCallbacks &callbacks) {
    bool automaticProxy = false;
    InternetHandle session = OpenSession(ask, &automaticProxy);
    if (!session) return FailWithLastError();
    std::wstring headers;
    if (ask.rangeStart > 0) {
        headers = L"Range: bytes=" + std::to_wstring(ask.rangeStart) + L"-";
        if (!ask.ifRange.empty()) headers += L"\r\nIf-Range: " + Wide(ask.ifRange);
    }
    std::string url = ask.url;
    const bool startedSecure = http::SchemeOf(url) == http::Scheme::kHttps;
    for (uint32_t hop = 0;; ++hop) {
        const std::wstring wideUrl = Wide(url);
        const std::optional<UrlParts> parts = Split(wideUrl);
        if (!parts) return http::Failure(HttpOutcome::kBadUrl, "not a URL WinHTTP takes: " + url);
        InternetHandle connection(
            WinHttpConnect(session.get(), parts->host.c_str(), parts->port, 0));
        if (!connection) return FailWithLastError();
        InternetHandle request(WinHttpOpenRequest(
            connection.get(), L"GET", parts->path.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, parts->secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request) return FailWithLastError();
        // No connection outlives the call: a server that sent more than it announced cannot
        // pass its extra bytes to the next request (Wine keeps connections across sessions).
        DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable,
                              sizeof disable)) {
            return FailWithLastError();
        }
        // The wait for the answer's head is its own timeout (90 s by default): the same silence.
        DWORD headTimeout = ask.readTimeoutMs;
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headTimeout,
                              sizeof headTimeout)) {
            return FailWithLastError();
        }
        if (!automaticProxy) ApplyUserProxy(session.get(), request.get(), wideUrl);
        const BOOL sent = WinHttpSendRequest(
            request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
        if (!sent) return FailWithLastError();
        const ULONGLONG waitStart = GetTickCount64();
        if (!WinHttpReceiveResponse(request.get(), nullptr)) {
            // Wine reports a server that stays silent past the receive timeout as an invalid
            // answer (12152) where Windows says ERROR_WINHTTP_TIMEOUT: the silence decides.
            const DWORD error = GetLastError();
            if (error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE &&
                GetTickCount64() - waitStart >= ask.readTimeoutMs) {
                return http::Failure(HttpOutcome::kTimeout, DescribeError(ERROR_WINHTTP_TIMEOUT));
            }
            return http::Failure(OutcomeOfError(error), DescribeError(error));
        }

        HttpResponse response;
        response.head = ReadHead(request.get());
        const uint32_t status = response.head.status;
        if (status == 0) return http::Failure(HttpOutcome::kNetwork, "an answer without a status");
        if (http::IsRedirect(status)) {
            const std::string location = Location(request.get());
            if (!location.empty()) {
                if (hop >= ask.maxRedirects) {
                    return http::Failure(
                        HttpOutcome::kRedirect,
                        "more than " + std::to_string(ask.maxRedirects) + " redirects");
                }
                const std::string next = Resolve(url, location);
                const http::Scheme scheme = http::SchemeOf(next);
                if (scheme == http::Scheme::kOther ||
                    (startedSecure && scheme != http::Scheme::kHttps)) {
                    return http::Failure(HttpOutcome::kRedirect, "a redirect to " + next);
                }
                url = next;
                continue;
            }
        }
        if (status < 200 || status > 299) return response;  // the body is not read
        if (response.head.bodyLength >= 0 &&
            static_cast<uint64_t>(response.head.bodyLength) > ask.maxBytes) {
            return http::Failure(HttpOutcome::kTooLarge,
                                 "more than " + std::to_string(ask.maxBytes) + " bytes announced");
        }
        if (callbacks.onHead &&
            !http::CallCaller([&] { return callbacks.onHead(response.head); })) {
            response.outcome = HttpOutcome::kStopped;
            return response;
        }
        return ReadBody(request.get(), ask, callbacks, std::move(response));
    }
}

}  // namespace nol::platform
