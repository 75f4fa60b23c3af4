// The scheme check and the head reader of both HTTP clients.
#include "platform/http_head.h"

#include <charconv>
#include <cstdint>

namespace nol::platform::http {

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// A decimal number that is all of `text` and fits in int64_t; -1 otherwise.
int64_t Number(std::string_view text) {
    // Digits only: from_chars would take a sign too.
    if (text.empty() || text.size() > 18 || text[0] < '0' || text[0] > '9') return -1;
    int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : -1;
}

}  // namespace

Scheme SchemeOf(std::string_view url) {
    const auto starts = [&](std::string_view prefix) {
        return url.size() > prefix.size() && EqualNoCase(url.substr(0, prefix.size()), prefix);
    };
    if (starts("https://")) return Scheme::kHttps;
    if (starts("http://")) return Scheme::kHttp;
    return Scheme::kOther;
}

bool IsHeaderValue(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

void HeadParser::Line(std::string_view line) {
    line = Trim(line);
    if (line.size() >= 5 && EqualNoCase(line.substr(0, 5), "HTTP/")) {
        head_ = HttpHead{};
        etag_.clear();
        lastModified_.clear();
        const size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            const int64_t status = Number(line.substr(space + 1, 3));
            head_.status = status >= 100 && status <= 999 ? static_cast<uint32_t>(status) : 0;
        }
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualNoCase(name, "Content-Length")) {
        head_.bodyLength = Number(value);
    } else if (EqualNoCase(name, "Content-Range")) {
        // "bytes FIRST-LAST/TOTAL", TOTAL possibly "*".
        if (value.size() < 6 || !EqualNoCase(value.substr(0, 6), "bytes ")) return;
        const std::string_view range = Trim(value.substr(6));
        const size_t dash = range.find('-');
        const size_t slash = range.find('/');
        if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
            return;
        }
        const int64_t first = Number(range.substr(0, dash));
        if (first < 0) return;
        head_.bodyStart = static_cast<uint64_t>(first);
        head_.totalLength = Number(range.substr(slash + 1));
    } else if (EqualNoCase(name, "ETag")) {
        etag_ = value;
    } else if (EqualNoCase(name, "Last-Modified")) {
        lastModified_ = value;
    }
}

HttpHead HeadParser::Take() {
    HttpHead head = head_;
    if (head.status != 206) {
        head.bodyStart = 0;
        head.totalLength = head.status >= 200 && head.status <= 299 ? head.bodyLength : -1;
    }
    // A weak ETag (W/"...") cannot be used in If-Range.
    const bool strong = !etag_.empty() && etag_.rfind("W/", 0) != 0;
    head.validator = strong ? etag_ : lastModified_;
    if (!IsHeaderValue(head.validator)) head.validator.clear();
    head_ = HttpHead{};
    etag_.clear();
    lastModified_.clear();
    return head;
}

}  // namespace nol::platform::http
