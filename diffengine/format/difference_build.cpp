/*
 * Produces the header and payload that lead from one content to another. BuildDifference hashes
 * both contents, encodes the new one against the old one, then decodes the result and compares it
 * byte for byte. Progress passes through one local function, which also carries the caller's wish
 * to cancel. The caller's header and payload are assigned at the very end, so every failure before
 * that leaves them untouched.
 */
#include "diffengine/format/difference_build.h"

#include <algorithm>
#include <new>

namespace nol::diff {
namespace {

constexpr uint32_t kProgressScale = 32768;
// Encoding ends at 30720 and the build at 31744, which leaves 1024 steps for the self-check.
constexpr uint32_t kEncodeEnd = 30720;  // the self-check fills the rest of this side's share

}  // namespace

delta::EncodeOptions SwitchesFromOptions(uint32_t options) {
    delta::EncodeOptions switches;
    // Comparing with the whole mask means that an option made of several bits counts only when all
    // of them are set.
    switches.thoroughMatcher =
        (options & rtpatch::kOptionThoroughMatcher) == rtpatch::kOptionThoroughMatcher;
    switches.strongEntropy =
        (options & rtpatch::kOptionStrongEntropy) == rtpatch::kOptionStrongEntropy;
    return switches;
}

BuildStatus BuildDifference(StringView entryName, StringView oldName, StringView newName,
                            std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                            uint32_t options, const delta::Progress &progress,
                            DifferenceHeader *header, std::vector<uint8_t> *payload) {
    try {
        uint32_t last = 0;
        // Values are capped at kBuildProgressEnd and never fall: after 500, a report of 400 is
        // passed on as 500. An empty callback counts as consent to go on.
        auto report = [&](uint32_t value) {
            last = std::max(last, std::min(value, kBuildProgressEnd));
            return !progress || progress(last);
        };
        if (!report(0)) return BuildStatus::kCancelled;

        DifferenceHeader built;
        built.options = options;
        built.entryName = entryName;
        built.oldName = oldName;
        built.newName = newName;
        built.oldSize = oldData.size();
        built.oldHash = StrongHash(oldData);
        built.newSize = newData.size();
        built.newHash = StrongHash(newData);

        std::vector<uint8_t> encoded;
        const delta::Progress encodeProgress = [&](uint32_t value) {
            // Maps the encoder's scale onto this function's share: 16384 becomes 16384 * 30720 /
            // 32768 = 15360.
            return report(
                static_cast<uint32_t>(static_cast<uint64_t>(std::min(value, kProgressScale)) *
                                      kEncodeEnd / kProgressScale));
        };
        switch (delta::Encode(oldData, newData, SwitchesFromOptions(options), encodeProgress,
                              &encoded)) {
            case delta::Status::kOk:
                break;
            case delta::Status::kCancelled:
                return BuildStatus::kCancelled;
            case delta::Status::kOutOfMemory:
                return BuildStatus::kOutOfMemory;
            case delta::Status::kCorrupt:
                return BuildStatus::kSelfCheckFailed;
        }
        if (!report(kEncodeEnd)) return BuildStatus::kCancelled;

        // A payload that does not decode to the new content would fail on every client; catch
        // it here, where it can still be rebuilt.
        std::vector<uint8_t> check(newData.size());
        const delta::Status decoded = delta::Decode(oldData, encoded, check);
        if (decoded == delta::Status::kOutOfMemory) return BuildStatus::kOutOfMemory;
        // The four-iterator form of std::equal compares the lengths as well as the bytes.
        if (decoded != delta::Status::kOk ||
            !std::equal(check.begin(), check.end(), newData.begin(), newData.end())) {
            return BuildStatus::kSelfCheckFailed;
        }
        // The last chance to cancel, placed before the caller's outputs are touched.
        if (!report(kBuildProgressEnd)) return BuildStatus::kCancelled;

        // These two fields describe the encoded bytes, so they must be taken before the vector is
        // moved out below.
        built.payloadSize = encoded.size();
        built.payloadChecksum = Checksum64(encoded);
        *header = std::move(built);
        *payload = std::move(encoded);
        return BuildStatus::kOk;
    } catch (const std::bad_alloc &) {
        // Catches a failed allocation in the vectors and name copies above, so that it reaches the
        // caller as a status and not as an exception.
        return BuildStatus::kOutOfMemory;
    }
}

}  // namespace nol::diff
