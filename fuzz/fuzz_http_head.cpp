// libFuzzer target: the reader of an HTTP answer's head (platform/http_head.h) over arbitrary
// bytes, cut into lines as both clients hand them over: what it makes of a status line,
// Content-Length, Content-Range and the validators must stay within their ranges, and a validator
// it hands back must be safe to send in If-Range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace nol::platform;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    http::HeadParser parser;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        parser.Line(text.substr(start, end - start));
        start = end;
    }
    const HttpHead head = parser.Take();
    if (head.status != 0 && (head.status < 100 || head.status > 999)) std::abort();
    if (head.bodyLength < -1 || head.totalLength < -1) std::abort();
    if (head.status != 206 && head.bodyStart != 0) std::abort();
    if (!http::IsHeaderValue(head.validator)) std::abort();
    (void)http::SchemeOf(text);
    return 0;
}
