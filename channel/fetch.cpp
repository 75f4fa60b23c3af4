// The fetcher: which kind of channel a location names, the check of channel-relative names, and
// the folder channel's direct reads. Web channels go through fetch_http.cpp.
#include "channel/fetch.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "channel/fetch_internal.h"
#include "platform/platform.h"
#include "platform/utf.h"

namespace nol::channel {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a file:// URL: "file:///srv/channel" and "file://localhost/srv/channel" give
// "/srv/channel"; "file:///C:/channel" gives "C:/channel" on Windows. Percent escapes are
// decoded; an escaped NUL or a URL naming another host is refused.
std::optional<std::string> FileUrlPath(std::string_view url, std::string *reason) {
    std::string_view rest = url.substr(7);  // after "file://"
    // Drops the nine letters of "localhost" and keeps the slash after them, so this form and the
    // one with an empty host both continue at '/'. Any other host leaves a first character that
    // the next test refuses.
    if (StartsWithNoCase(rest, "localhost/")) rest.remove_prefix(9);
    if (rest.empty() || rest[0] != '/') {
        *reason = "a file:// URL must name a local absolute path: " + std::string(url);
        return std::nullopt;
    }
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        // The bound on `i + 2` keeps both digits inside the text, and `low` is looked up only when
        // `high` is valid. "%2F" gives 2 and 15, so 2 * 16 + 15 = 47, a '/'. A text ending in "%2"
        // leaves both at -1 and is refused.
        const int high = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(rest[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0)) {
            *reason = "a bad percent escape in " + std::string(url);
            return std::nullopt;
        }
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
#ifdef _WIN32
    // "/C:/channel": the drive follows the URL's slash.
    if (path.size() >= 3 && path[2] == ':') path.erase(0, 1);
#endif
    return path;
}

// Why a web channel's URL is refused; false when it is usable. A user name or password in the URL
// would show in every message that names a file of the channel (and in the logs of hourly jobs),
// and a query or a fragment would end up in the middle of every file's URL.
bool WebLocationProblem(std::string_view url, std::string *reason) {
    const size_t hostStart = url.find("://") + 3;
    const size_t hostEnd = std::min(url.find('/', hostStart), url.size());
    const std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
    // Tested before the other problems, because their messages quote the whole URL and would print
    // the password this one leaves out.
    if (authority.find('@') != std::string_view::npos) {
        *reason = "a channel URL cannot hold a user name or password";
        return true;
    }
    if (authority.empty()) {
        *reason = "a channel URL without a host: " + std::string(url);
        return true;
    }
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '?' || c == '#' || byte <= 0x20 || byte >= 0x7F) {
            *reason =
                "a channel URL holds a query, a fragment, a blank or a character to escape: " +
                std::string(url);
            return true;
        }
    }
    return false;
}

// `bytes` stays 0 in a failure built here, even when part of a file had already been copied.
FetchResult Failure(FetchStatus status, std::string detail) {
    FetchResult result;
    result.status = status;
    result.detail = std::move(detail);
    return result;
}

// The folder channel's file `path` (UTF-8) in the platform's form; null when it is not UTF-8.
std::optional<String> WidePath(const std::string &path) {
    return platform::Utf8ToUtf16(path);
}

// Removes the file a failed fetch made at `destination`.
void DiscardDestination(const String &destination) {
    platform::DeleteFile(destination.c_str());
}

constexpr size_t kCopyChunk = 64 * 1024;

}  // namespace

const char *FetchStatusName(FetchStatus status) {
    switch (status) {
        case FetchStatus::kOk:
            return "ok";
        case FetchStatus::kNotFound:
            return "not found";
        case FetchStatus::kHttpError:
            return "HTTP error";
        case FetchStatus::kNetwork:
            return "network error";
        case FetchStatus::kTimeout:
            return "timed out";
        case FetchStatus::kTooLarge:
            return "too large";
        case FetchStatus::kWriteFailed:
            return "write failed";
        case FetchStatus::kBadLocation:
            return "bad location";
    }
    return "unknown";
}

namespace detail {

// Walks the name one step at a time between slashes. A leading, doubled or trailing slash produces
// an empty step and is refused: in "diff/" the last step starts at 5, the name's length. Backslash
// and colon are refused because Windows gives them a meaning in paths, as a separator and as a
// drive mark.
bool IsSafeName(const std::string &name) {
    if (name.empty() || name.size() > 1024) return false;
    if (!platform::Utf8ToUtf16(name)) return false;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view step(name.data() + start, end - start);
        if (step.empty() || step == "." || step == "..") return false;
        for (char c : step) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F || c == '\\' || c == ':') return false;
        }
        // Windows drops a step's trailing dots and spaces: "..." would read as "..".
        if (step.back() == '.' || step.back() == ' ') return false;
        if (end == name.size()) return true;
        start = end + 1;
    }
}

}  // namespace detail

Fetcher::Fetcher(std::string channel, FetchOptions options) : options_(std::move(options)) {
    if (StartsWithNoCase(channel, "http://") || StartsWithNoCase(channel, "https://")) {
        if (!WebLocationProblem(channel, &badReason_)) {
            kind_ = Kind::kHttp;
            base_ = std::move(channel);
            // The URL check has required a host, so `base_` is not empty and back() is valid. The
            // final slash lets Locate append a name directly.
            if (base_.back() != '/') base_.push_back('/');
        }
        return;
    }
    if (StartsWithNoCase(channel, "file://")) {
        std::optional<std::string> path = FileUrlPath(channel, &badReason_);
        if (!path) return;
        channel = std::move(*path);
    } else if (channel.find("://") != std::string::npos) {
        badReason_ = "not a folder, file://, http:// or https:// location: " + channel;
        return;
    }
    if (channel.empty() || !platform::Utf8ToUtf16(channel)) {
        badReason_ = "not a usable folder path: " + channel;
        return;
    }
    // The size test keeps a lone "/" as the root folder instead of emptying it. "/srv/channel//"
    // becomes "/srv/channel".
    while (channel.size() > 1 && (channel.back() == '/' || channel.back() == '\\')) {
        channel.pop_back();
    }
    kind_ = Kind::kFolder;
    base_ = std::move(channel);
}

// An empty result means refusal, so the fetch methods test the kind and the name first to give a
// specific reason. Escaping applies to web channels only; a folder's name is used as it stands. A
// root base already ends in its separator and gets no second one.
std::string Fetcher::Locate(const std::string &name) const {
    if (kind_ == Kind::kBad || !detail::IsSafeName(name)) return {};
    if (kind_ == Kind::kHttp) return base_ + detail::EscapeUrlPath(name);
    if (base_ == "/" || base_ == "\\") return base_ + name;
    return base_ + "/" + name;
}

FetchResult Fetcher::FetchBytes(const std::string &name, uint64_t maxBytes,
                                std::vector<uint8_t> *out) {
    // Emptied before any check, so that a refused location or name cannot leave the caller with
    // bytes of an earlier fetch.
    out->clear();
    if (kind_ == Kind::kBad) return Failure(FetchStatus::kBadLocation, badReason_);
    if (!detail::IsSafeName(name)) {
        return Failure(FetchStatus::kBadLocation, "not a channel file name: " + name);
    }
    const std::string location = Locate(name);
    if (kind_ == Kind::kHttp)
        return detail::HttpFetchBytes(location, maxBytes, options_, name, out);

    const std::optional<String> path = WidePath(location);
    if (!path) return Failure(FetchStatus::kBadLocation, "not a usable path: " + location);
    uint64_t size = 0;
    const platform::ReadStatus status =
        platform::ReadWholeFile(path->c_str(), maxBytes, out, &size);
    FetchResult result;
    result.bytes = status == platform::ReadStatus::kOk ? out->size() : 0;
    switch (status) {
        case platform::ReadStatus::kOk:
            // A folder file is read in one call, so progress is reported once, with received and
            // total equal.
            if (options_.progress) options_.progress(name, size, size);
            return result;
        case platform::ReadStatus::kMissing:
            return Failure(FetchStatus::kNotFound, "no file " + location);
        case platform::ReadStatus::kOpenFailed:
            return Failure(FetchStatus::kNotFound, "not a readable file: " + location);
        case platform::ReadStatus::kTooLarge:
            return Failure(FetchStatus::kTooLarge, location + " holds " + std::to_string(size) +
                                                       " bytes, more than the " +
                                                       std::to_string(maxBytes) + " allowed");
        case platform::ReadStatus::kOutOfMemory:
            return Failure(FetchStatus::kTooLarge, "no memory for the bytes of " + location);
        case platform::ReadStatus::kReadFailed:
            break;
    }
    // Reached after a failed read; whatever arrived before the error is dropped. Folder read
    // errors share kNetwork with broken connections.
    out->clear();
    return Failure(FetchStatus::kNetwork, "cannot read " + location);
}

// For a folder channel the source is opened and measured before the destination is created, so a
// missing or oversized source leaves nothing to clean up. Once the destination exists, each
// failure path has to close it and then remove it.
FetchResult Fetcher::FetchFile(const std::string &name, uint64_t size,
                               const std::string &destination) {
    if (kind_ == Kind::kBad) return Failure(FetchStatus::kBadLocation, badReason_);
    if (!detail::IsSafeName(name)) {
        return Failure(FetchStatus::kBadLocation, "not a channel file name: " + name);
    }
    const std::optional<String> target = WidePath(destination);
    if (!target || destination.empty()) {
        return Failure(FetchStatus::kWriteFailed, "not a usable destination: " + destination);
    }
    const std::string location = Locate(name);
    if (kind_ == Kind::kHttp) {
        return detail::HttpFetchFile(location, size, *target, destination, options_, name);
    }

    const std::optional<String> source = WidePath(location);
    if (!source) return Failure(FetchStatus::kBadLocation, "not a usable path: " + location);
    platform::UniqueFile in(platform::OpenFileForReading(source->c_str()));
    if (!in) {
        // Read straight after the failed open, before another platform call can replace the error.
        // It changes only the message: both cases return kNotFound.
        const uint32_t error = platform::LastError();
        const bool missing =
            error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
        return Failure(FetchStatus::kNotFound,
                       missing ? "no file " + location : "not a readable file: " + location);
    }
    uint64_t measured = 0;
    if (!platform::GetFileSize(source->c_str(), &measured)) {
        return Failure(FetchStatus::kNetwork, "cannot measure " + location);
    }
    // Only a larger file is refused here. A shorter one is found after the copy, by comparing the
    // bytes received with `size`.
    if (measured > size) {
        return Failure(FetchStatus::kTooLarge, location + " holds " + std::to_string(measured) +
                                                   " bytes, more than the " + std::to_string(size) +
                                                   " expected");
    }
    platform::UniqueFile out(
        platform::CreateNewFile(target->c_str(), platform::FileContent::kPrivate));
    // The destination is not discarded here: this call created nothing, and a file that was
    // already there must survive.
    if (!out) {
        const uint32_t error = platform::LastError();
        const bool exists =
            error == platform::kErrorFileExists || error == platform::kErrorAlreadyExists;
        return Failure(FetchStatus::kWriteFailed,
                       exists ? destination + " already exists" : "cannot create " + destination);
    }
    FetchResult result;
    std::vector<uint8_t> chunk(kCopyChunk);
    // Each read is capped at what is still expected, so no more than `size` bytes are written. For
    // 150000 bytes the reads are 65536, 65536 and 18928. A `size` of 0 skips the loop and reports
    // no progress, but still creates an empty file.
    while (result.bytes < size) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - result.bytes));
        const size_t got = std::fread(chunk.data(), 1, want, in.get());
        if (got > 0 && !platform::WriteFile(out.get(), chunk.data(), got)) {
            // Closed before the removal, because Windows normally refuses to delete a file that is
            // still open.
            out.reset();
            DiscardDestination(*target);
            return Failure(FetchStatus::kWriteFailed, "cannot write " + destination);
        }
        result.bytes += got;
        if (options_.progress) options_.progress(name, result.bytes, size);
        if (got < want) break;
    }
    // Sampled before the extra fgetc, so it describes the copy alone. That fgetc asks for one byte
    // past `size`, which catches a source that grew after it was measured; it runs only when the
    // copy was complete.
    const bool readError = std::ferror(in.get()) != 0;
    const bool more = !readError && result.bytes == size && std::fgetc(in.get()) != EOF;
    // release() hands the file over so that the result of closing can be checked: a delayed write
    // error may show up only then. It also leaves the file closed before any removal below.
    const bool closed = platform::CloseFile(out.release());
    if (readError || result.bytes < size || more || !closed) {
        DiscardDestination(*target);
        // A failed close is reported ahead of source problems. What remains after `more` is a read
        // error or an early end, both kNetwork.
        if (!closed) return Failure(FetchStatus::kWriteFailed, "cannot write " + destination);
        if (more) {
            return Failure(FetchStatus::kTooLarge,
                           location + " grew past the " + std::to_string(size) + " bytes expected");
        }
        return Failure(FetchStatus::kNetwork,
                       readError ? "cannot read " + location
                                 : location + " ended after " + std::to_string(result.bytes) +
                                       " of " + std::to_string(size) + " bytes");
    }
    return result;
}

}  // namespace nol::channel
