// What fetch.cpp and fetch_http.cpp share: the name check and the web channel's transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/fetch.h"
#include "platform/string.h"

namespace nol::channel::detail {

// A channel-relative name: UTF-8, '/'-separated steps, none empty, ".", "..", ending in a dot or
// a space (Windows drops those), none holding '\', ':' or a control character.
bool IsSafeName(const std::string &name);

// `name` with every byte outside the URL path's unreserved set (and '/') percent-escaped.
std::string EscapeUrlPath(const std::string &name);

FetchResult HttpFetchBytes(const std::string &url, uint64_t maxBytes, const FetchOptions &options,
                           const std::string &name, std::vector<uint8_t> *out);

FetchResult HttpFetchFile(const std::string &url, uint64_t size, const String &destination,
                          const std::string &destinationText, const FetchOptions &options,
                          const std::string &name);

}  // namespace nol::channel::detail
