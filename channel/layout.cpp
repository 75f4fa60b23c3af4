/*
 * Builds the channel-relative paths of release folders and difference files, and reads a bare
 * release folder name back into its serial and digest.
 */
#include "channel/layout.h"

#include "channel/index.h"

namespace nol::channel {

std::string ReleaseFolder(uint64_t serial, std::string_view digest) {
    return std::string(kReleasesFolder) + "/" + std::to_string(serial) + "-" + std::string(digest);
}

std::string UpdatePath(std::string_view from, std::string_view to) {
    return std::string(kUpdatesFolder) + "/from-" + std::string(from) + "-to-" + std::string(to) +
           ".diff";
}

std::optional<ReleaseName> ParseReleaseName(std::string_view name) {
    const size_t dash = name.find('-');
    // At most 16 digits before the first dash keep the sum below from overflowing. "12-ab" gives
    // serial 12 and digest "ab"; "releases/12-ab" is refused at its 'r'.
    if (dash == 0 || dash == std::string_view::npos || dash > 16) return std::nullopt;
    ReleaseName release;
    for (size_t i = 0; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        release.serial = release.serial * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    release.digest = std::string(name.substr(dash + 1));
    if (!IsDigestText(release.digest) || release.serial > kMaxSerial) return std::nullopt;
    return release;
}

}  // namespace nol::channel
