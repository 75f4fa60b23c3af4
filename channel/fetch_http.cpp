// The web channel's transfers.
#include "channel/fetch_internal.h"

namespace nol::channel::detail {

std::string EscapeUrlPath(const std::string &name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

FetchResult HttpFetchBytes(const std::string &url, uint64_t, const FetchOptions &,
                           const std::string &, std::vector<uint8_t> *) {
    FetchResult result;
    result.status = FetchStatus::kBadLocation;
    result.detail = "web channels are not supported by this build yet: " + url;
    return result;
}

FetchResult HttpFetchFile(const std::string &url, uint64_t, const String &, const std::string &,
                          const FetchOptions &, const std::string &) {
    FetchResult result;
    result.status = FetchStatus::kBadLocation;
    result.detail = "web channels are not supported by this build yet: " + url;
    return result;
}

}  // namespace nol::channel::detail
