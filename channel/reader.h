// Reading a channel as a host does: the index, trusted only once its signature verifies with the
// pinned key, then checked against what the host saw before (its serial), the clock (its expiry)
// and itself (its trusted comment); the choice of what brings a set to the latest release; a file
// of the channel fetched within the size the index gives and checked against its SHA-256 before
// anything uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel/fetch.h"
#include "channel/index.h"
#include "channel/signature.h"
#include "channel/state.h"

namespace nol::channel {

enum class ReadProblem {
    kNone,
    kFetch,      // a file could not be fetched (ReadFailure::fetch says how)
    kSignature,  // the index's signature does not verify with the key
    kInvalid,    // a signed index that is malformed or contradicts its trusted comment
    kRollback,   // an index older than one the host has seen
    kExpired,    // an index past its expiry
    kMismatch,   // a fetched file is not the one the index describes
};

struct ReadFailure {
    ReadProblem problem = ReadProblem::kNone;
    FetchStatus fetch = FetchStatus::kOk;
    std::string detail;  // one line
};

struct VerifiedIndex {
    ChannelIndex index;
    std::string trustedComment;
};

// Fetches the index and its signature, verifies the signature before a byte of the index is
// parsed (fetching both once more when it fails: a publish may have replaced one between the
// two fetches), then parses the index and refuses it when its trusted comment names another
// channel or serial, when its serial is lower than the one `state` holds for its channel, or when
// it expired before `now` (seconds since 1970 UTC).
std::optional<VerifiedIndex> ReadVerifiedIndex(Fetcher &fetcher, const PublicKey &key,
                                               const HostState &state, int64_t now,
                                               ReadFailure *failure);

// Fetches the channel file `path` into the new file `destination` (never more than `size`
// bytes) and checks its SHA-256; on a mismatch the file is removed again (kMismatch).
bool FetchVerifiedFile(Fetcher &fetcher, const std::string &path, uint64_t size,
                       const Sha256 &sha256, const std::string &destination, ReadFailure *failure);

enum class ChoiceKind {
    kUpToDate,    // the set is the latest release
    kDifference,  // a difference file leads from the set into the latest release
    kWhole,       // no difference file does, the latest release lies whole in the channel
    kNone,        // the channel has no way from the set to the latest release
};

struct Choice {
    ChoiceKind kind = ChoiceKind::kNone;
    const UpdateEntry *update = nullptr;  // kDifference
};

Choice ChooseUpdate(const ChannelIndex &index, std::string_view digest);

// What the channel offers, for the line of a failure: "difference files from 3 releases
// (0a1b..., ...) into f391..., no whole release".
std::string OffersText(const ChannelIndex &index);

}  // namespace nol::channel
