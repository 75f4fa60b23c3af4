/*
 * Brings a channel's index and files to the host and refuses whatever fails a check.
 * ReadVerifiedIndex fetches index and signature as a pair, verifies, parses, then compares the
 * result with the trusted comment, the remembered serial and the clock, in that order. A caller
 * passes the index to ChooseUpdate to learn how a set gets to the latest release, and fetches
 * files through FetchVerifiedFile with the size and hash the index gives. Failures travel through
 * one ReadFailure, which both public readers reset on entry. The host state is only read here; no
 * new serial is recorded in it.
 */
#include "channel/reader.h"

#include "channel/files.h"
#include "channel/layout.h"
#include "platform/platform.h"
#include "platform/utf.h"

namespace nol::channel {
namespace {

// On success the failure is left untouched, so calls can be chained with ||, and the first fetch
// that fails is the one reported.
bool Fetched(const FetchResult &result, const std::string &what, ReadFailure *failure) {
    if (result.status == FetchStatus::kOk) return true;
    failure->problem = ReadProblem::kFetch;
    failure->fetch = result.status;
    failure->detail = "cannot fetch " + what + ": " + result.detail;
    return false;
}

// The result is false on every call, so a bool function can return it directly; ReadVerifiedIndex
// calls it and returns null itself.
bool Fail(ReadProblem problem, std::string detail, ReadFailure *failure) {
    failure->problem = problem;
    failure->detail = std::move(detail);
    return false;
}

// The index and signature as they stand now; false with `failure` when the signature does not
// verify.
bool FetchSignedPair(Fetcher &fetcher, const PublicKey &key, std::vector<uint8_t> *index,
                     std::string *comment, ReadFailure *failure) {
    std::vector<uint8_t> signature;
    if (!Fetched(fetcher.FetchBytes(kIndexName, kMaxIndexBytes, index), "the index", failure) ||
        !Fetched(fetcher.FetchBytes(kSignatureName, kMaxSignatureFetch, &signature),
                 "the index's signature", failure)) {
        return false;
    }
    std::string error;
    const std::string_view text(reinterpret_cast<const char *>(signature.data()), signature.size());
    // The signature is checked over the raw bytes as fetched, not over parsed content, so a change
    // of even one blank in the JSON fails here.
    if (Verify(text, *index, key, comment, &error) != VerifyStatus::kOk) {
        return Fail(ReadProblem::kSignature, "the index's signature: " + error, failure);
    }
    return true;
}

// Nine or more characters are cut to eight: "0a1b2c3d4e" becomes "0a1b2c3d...", while exactly
// eight stay whole.
std::string Short(const std::string &digest) {
    return digest.size() > 8 ? digest.substr(0, 8) + "..." : digest.empty() ? "(empty)" : digest;
}

}  // namespace

std::optional<VerifiedIndex> ReadVerifiedIndex(Fetcher &fetcher, const PublicKey &key,
                                               const HostState &state, int64_t now,
                                               ReadFailure *failure) {
    std::vector<uint8_t> bytes;
    VerifiedIndex verified;
    *failure = {};
    if (!FetchSignedPair(fetcher, key, &bytes, &verified.trustedComment, failure)) {
        // A publish renames the signature and the index one after the other: a pair fetched in
        // between does not belong together, and the next one does.
        if (failure->problem != ReadProblem::kSignature) return std::nullopt;
        *failure = {};
        // There is no third try. If this one fails, its failure replaces the first and may be of
        // another kind, such as a failed fetch.
        if (!FetchSignedPair(fetcher, key, &bytes, &verified.trustedComment, failure)) {
            return std::nullopt;
        }
    }
    std::string error;
    auto index = ParseIndex(bytes, &error);
    if (!index) {
        Fail(ReadProblem::kInvalid, "the signed index is not valid: " + error, failure);
        return std::nullopt;
    }
    const TrustedFields fields = ParseTrustedComment(verified.trustedComment);
    // A field the trusted comment lacks is not held against the index; only a malformed comment or
    // a value that differs is.
    if (fields.malformed || (fields.channel && *fields.channel != index->channel) ||
        (fields.serial && *fields.serial != index->serial)) {
        Fail(ReadProblem::kInvalid,
             "the signature's trusted comment '" + verified.trustedComment +
                 "' does not name the index's channel '" + index->channel + "' and serial " +
                 std::to_string(index->serial),
             failure);
        return std::nullopt;
    }
    const auto seen = state.serials.find(index->channel);
    // An equal serial passes, so the same index can be read again: with 7 remembered, 7 is
    // accepted and 6 refused. A channel without a remembered serial passes with any.
    if (seen != state.serials.end() && index->serial < seen->second) {
        Fail(ReadProblem::kRollback,
             "the channel's index has serial " + std::to_string(index->serial) +
                 ", older than serial " + std::to_string(seen->second) +
                 " seen before (a replayed or rolled back index)",
             failure);
        return std::nullopt;
    }
    // The second named by the expiry still counts as valid.
    if (now > index->expires) {
        Fail(ReadProblem::kExpired,
             "the channel's index (serial " + std::to_string(index->serial) + ") expired at " +
                 FormatTime(index->expires) + "; it is now " + FormatTime(now),
             failure);
        return std::nullopt;
    }
    verified.index = std::move(*index);
    return verified;
}

bool FetchVerifiedFile(Fetcher &fetcher, const std::string &path, uint64_t size,
                       const Sha256 &sha256, const std::string &destination, ReadFailure *failure) {
    *failure = {};
    if (!Fetched(fetcher.FetchFile(path, size, destination), "'" + path + "'", failure)) {
        return false;
    }
    // Hashing the file read back from disk checks what later steps will open. The size comparison
    // also catches a file that came out shorter than the index says.
    const auto digest = Sha256OfFile(destination);
    if (digest && digest->size == size && digest->sha256 == sha256) return true;
    // The file goes away before either failure is reported, so nothing unchecked stays under the
    // destination name.
    platform::DeleteFile(platform::Utf8ToUtf16Lenient(destination).c_str());
    if (!digest) {
        return Fail(ReadProblem::kFetch, "cannot read the fetched '" + path + "' again", failure);
    }
    return Fail(ReadProblem::kMismatch,
                "'" + path + "' is not the file the index names: SHA-256 " + HexOf(digest->sha256) +
                    " (" + std::to_string(digest->size) + " bytes), the index says " +
                    HexOf(sha256) + " (" + std::to_string(size) + " bytes)",
                failure);
}

// Being up to date is tested first, then a difference file is preferred to the whole release. The
// update is a plain pointer the Choice does not own, so keep the index alive and unchanged while
// using it.
Choice ChooseUpdate(const ChannelIndex &index, std::string_view digest) {
    Choice choice;
    if (digest == index.latest.digest) {
        choice.kind = ChoiceKind::kUpToDate;
    } else if ((choice.update = UpdateFrom(index, digest)) != nullptr) {
        choice.kind = ChoiceKind::kDifference;
    } else {
        choice.kind = index.whole ? ChoiceKind::kWhole : ChoiceKind::kNone;
    }
    return choice;
}

std::string OffersText(const ChannelIndex &index) {
    std::string from;
    size_t count = 0;
    for (const UpdateEntry &update : index.updates) {
        if (update.to != index.latest.digest) continue;
        // Four digests at most are listed, but counting goes on: five entries give "from 5
        // releases" with four digests and ", ...".
        if (count < 4) from += (count == 0 ? "" : ", ") + Short(update.from);
        ++count;
    }
    if (count > 4) from += ", ...";
    std::string text = count == 0 ? "no difference file"
                                  : "difference files from " + std::to_string(count) +
                                        (count == 1 ? " release (" : " releases (") + from + ")";
    text += " into " + index.latest.digest + ", ";
    text += index.whole ? "and the whole release" : "no whole release";
    return text;
}

}  // namespace nol::channel
