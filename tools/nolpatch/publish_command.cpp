// publish: a vendor's release into a channel folder. The release is kept whole under releases/,
// difference files into it are built from the last K kept releases and from each --from set,
// each build in a process of its own (this executable again, `nolpatch build`), as many at once as
// the memory allows; each is checked by applying it before anything is published. The index is
// written under a fresh name, signed, and put in place after everything it names (INDEX.md,
// "Publishing order").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <set>
#include <system_error>

#include "channel/digests.h"
#include "channel/files.h"
#include "channel/index.h"
#include "channel/layout.h"
#include "channel/signature.h"
#include "nolpatch/nolpatch.h"
#include "platform/child_process.h"
#include "platform/platform.h"
#include "platform/temporary_file.h"
#include "platform/tool_files.h"
#include "platform/utf.h"
#include "protection/container.h"
#include "tools/nolpatch/channel_support.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/json.h"
#include "tools/nolpatch/text_codec.h"

namespace nolcli {
namespace {

namespace channel = nol::channel;
namespace platform = nol::platform;
using Clock = std::chrono::steady_clock;

// What one build needs at most: the engine keeps within five times the old data (at least 512
// MiB), the pipeline holds the joined sets beside it. Measured on the rule set (bench/channel.sh):
// up to 1,022 MB for 109 MB of plain content, 9.4 times.
constexpr uint64_t kMinBuildMemory = uint64_t{512} << 20;
// The measured 9.4 rounded up: 109 MB of plain content is reckoned at 1,090 MB, against 1,022 MB
// seen. Below 51.2 MiB of plain content the 512 MiB minimum is the larger figure and counts
// instead.
constexpr uint64_t kBuildMemoryPerPlainByte = 10;
// How long a publish waits for another one on the same channel.
constexpr int kLockWaitMs = 60000;

// A release a difference file is built from.
struct Source {
    std::string shown;  // "kept release 12-ab..." or the --from operand
    std::string path;   // its set (a kept release's folder, or the --from set)
    // Identifies the release: PlanBuilds drops a second source with the same digest, and the index
    // entry and the file name in the channel are made from it.
    std::string digest;
};

// One difference file on its way into the channel. AddBuild plans it, StartBuild and Finished run
// and check it, PlaceBuilds moves it to `path`, and WriteIndex lists it. A reused one skips the
// steps between planning and listing, because AddBuild has already filled in its size and hash.
struct Build {
    Source source;
    std::string path;  // channel-relative
    uint64_t bytes = 0;
    channel::Sha256 sha256{};
    double seconds = 0;
    bool reused = false;
    // While it runs.
    std::string output, log, errors;
    // Set by StartBuild and released by Finished; resetting it while the process still runs ends
    // that process.
    std::unique_ptr<platform::ChildProcess> child;
    Clock::time_point started;
};

std::string InChannel(const std::string &channelFolder, const std::string &relative) {
    return Utf8Of(PathOf(channelFolder) / PathOf(relative));
}

String Wide(const std::string &utf8) {
    return platform::Utf8ToUtf16Lenient(utf8);
}

// The bytes of a small text file, or "" when it cannot be read.
std::string TailOf(const std::string &path) {
    std::string error;
    const auto bytes = channel::ReadSmallFile(path, 1 << 20, &error);
    if (!bytes) return "";
    std::string text(bytes->begin(), bytes->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Just the last line is returned, which is what Finished quotes as the cause of a failed
    // build. The trailing line ends had to go first, or the search would stop at the final one:
    // "a\nboom\n" gives "boom".
    const size_t last = text.rfind('\n');
    return last == std::string::npos ? text : text.substr(last + 1);
}

// One publish from start to end, run once. The stages share their results through the members:
// Prepare takes the lock and makes the folders, ReadCurrentIndex settles the name and serial,
// DigestSets the digests, KeepRelease releasePath_ and files_, and PlanBuilds the list that the
// later stages work through. A stage that fails has already reported the failure through Fail and
// returns the exit status.
class Publish {
  public:
    // Keeps references to `line` and `console`, so both must outlive the object. The line must
    // hold two operands, the channel and the new set.
    Publish(const CommandLine &line, Console &console)
        : line_(line), console_(console), channel_(line.operands[0]), newSet_(line.operands[1]) {}
    // A release folder this run made for an index it did not publish goes again: it would pass
    // for a kept release next time.
    ~Publish() {
        // published_ is set as the last step of WriteIndex, so a failure in any stage before that
        // removes the folder. A release that was found already kept does not set createdRelease_
        // and stays. The members, the lock among them, are destroyed after this body, so the
        // removal happens while the channel is still locked.
        if (createdRelease_ && !published_) platform::RemoveTree(InChannel(channel_, releasePath_));
    }
    Publish(const Publish &) = delete;
    Publish &operator=(const Publish &) = delete;

    int Run() {
        // The order matters: the release folder's name needs the digest and the serial, the builds
        // need the kept release, and the index needs the size and hash of the placed files. Old
        // files go last, once the new index is in place and no longer depends on them.
        if (auto refusal = Prepare()) return Refuse(*refusal);
        if (int status = ReadCurrentIndex()) return status;
        if (int status = DigestSets()) return status;
        if (int status = KeepRelease()) return status;
        PlanBuilds();
        if (int status = RunBuilds()) return status;
        if (int status = PlaceBuilds()) return status;
        if (int status = WriteIndex()) return status;
        RemoveStale();
        Report();
        return 0;
    }

  private:
    int Fail(int status, const std::string &cause) {
        const std::string code = " (" + std::to_string(status) + ")";
        // A cause taken from a child's closing line may end with its code already. With status 5,
        // "... (5)" is printed as it stands and "..." gets " (5)" added. The length test comes
        // first because the subtraction would wrap around for a cause shorter than the code.
        const bool coded = cause.size() >= code.size() &&
                           cause.compare(cause.size() - code.size(), code.size(), code) == 0;
        console_.Line("publish failed: " + cause + (coded ? "" : code));
        if (line_.json) {
            std::printf("%s\n", JsonObject()
                                    .Add("channel", channel_)
                                    .Add("status", status)
                                    .Add("error", cause)
                                    .Text()
                                    .c_str());
        }
        return status;
    }
    int Refuse(const Refusal &refusal) { return Fail(refusal.code, refusal.cause); }

    // Checks the inputs first, so that a bad key or set is refused before the channel is touched.
    // After that it makes the channel folder if needed, locks it, and sets up the engine, the
    // working folder and the staging folder.
    std::optional<Refusal> Prepare() {
        if (auto refusal = ReadSecretKeyFile(*line_.key, &secret_)) return refusal;
        if (auto refusal = InspectSet("NEWSET", newSet_, &newListing_)) return refusal;
        for (const std::string &name : newListing_.names) {
            // These names go into the index as they are, so an unusable one is refused here,
            // before anything is copied or built.
            if (!channel::IsSetFileName(name)) {
                return Refusal{Named("NEWSET", newSet_) + " holds '" + name +
                                   "', a name hosts could not all create",
                               ERR_DEST_NOT_VALID};
            }
        }
        for (const std::string &from : line_.from) {
            SetListing listing;
            if (auto refusal = InspectSet("--from", from, &listing)) return refusal;
            fromListings_.push_back(listing);
        }
        switch (KindOf(channel_)) {
            case PathKind::kMissing: {
                std::error_code ec;
                // Makes one level only: a channel whose parent folder is missing is refused.
                if (!fs::create_directory(PathOf(channel_), ec)) {
                    return Refusal{Named("CHANNEL", channel_) + ": cannot be made: " + ec.message(),
                                   ERR_BAD_PARAMETERS};
                }
                break;
            }
            case PathKind::kFolder:
                break;
            default:
                return Refusal{Named("CHANNEL", channel_) + " is not a folder", ERR_BAD_PARAMETERS};
        }
        // Done once the folder exists. Paths made from channel_ are handed to the child processes,
        // and its last part may become the channel's name, so the operand is resolved before
        // either use.
        channel_ = AbsolutePath(channel_);
        // One publish at a time: the second waits, then gives up.
        int waited = 0;
        // The lock comes before the index is read, because the new serial is the present one plus
        // 1 and two publishes side by side would pick the same. Only a lock held by someone else
        // is worth waiting for; any other error refuses at once. At 100 ms a turn, 60,000 ms allow
        // 600 tries before it gives up.
        while (!lock_.TryAcquire(Wide(channel_).c_str())) {
            if (platform::LastError() != platform::kErrorLockViolation || waited >= kLockWaitMs) {
                return Refusal{Named("CHANNEL", channel_) +
                                   ": another publish holds it (or it cannot be locked)",
                               ERR_DISK_ACCESS};
            }
            platform::Sleep(100);
            waited += 100;
        }
        if (auto refusal = EngineFolder(line_, nullptr, &engine_)) return refusal;
        // The pointers into fromListings_ hold because that vector does not grow after the loop
        // above.
        std::vector<const SetListing *> sets = {&newListing_};
        for (const SetListing &listing : fromListings_) sets.push_back(&listing);
        if (auto refusal = temp_.Prepare(line_, sets)) return refusal;
        std::string error;
        // The prefix is the one RemoveStale looks for when it clears what interrupted publishes
        // left in the channel.
        if (!staging_.Create(channel_, ".publish-", &error)) return Refusal{error, ERR_DISK_ACCESS};
        return std::nullopt;
    }

    // A missing index means a new channel, which starts at serial 1. An index that is there but
    // cannot be read or parsed stops the run instead, since going on would lose the serial and the
    // name it holds.
    int ReadCurrentIndex() {
        const std::string indexPath = InChannel(channel_, channel::kIndexName);
        std::string error;
        bool missing = false;
        const auto bytes =
            channel::ReadSmallFile(indexPath, channel::kMaxIndexBytes, &error, &missing);
        if (!bytes) {
            if (!missing) return Fail(ERR_DISK_ACCESS, "the channel's index " + error);
        } else {
            current_ = channel::ParseIndex(*bytes, &error);
            if (!current_) {
                return Fail(kExitBadIndex, "the channel's index '" + indexPath +
                                               "' is not valid (" + error +
                                               "); move it away to start the channel afresh");
            }
            const auto signature = channel::ReadSmallFile(
                InChannel(channel_, channel::kSignatureName), channel::kMaxSignatureFetch, &error);
            std::string comment;
            // Kept whether or not it verifies: WriteIndex puts exactly this text back if the new
            // index cannot be moved into place.
            if (signature) oldSignature_ = std::string(signature->begin(), signature->end());
            // A missing signature, or one by another key, gives a warning and no failure, so a
            // channel can change its key. The error text shown comes from the read or from the
            // verification, whichever failed.
            if (!signature || channel::Verify(oldSignature_, *bytes, channel::PublicKeyOf(secret_),
                                              &comment, &error) != channel::VerifyStatus::kOk) {
                console_.Diagnostic(
                    "warning: the channel's present index is not signed with this key (" + error +
                    "); the new one is (hosts need the new public key)");
            }
        }
        // The name given with --name comes first, then the one in the present index, then the
        // channel folder's own: a new channel in /srv/rules is called "rules".
        name_ = line_.name ? *line_.name
                : current_ ? current_->channel
                           : Utf8Of(PathOf(channel_).filename());
        if (!channel::IsChannelName(name_)) {
            return Fail(ERR_BAD_PARAMETERS,
                        "'" + name_ +
                            "' is not a channel name (1..64 of A-Z a-z 0-9 . _ -, starting with a "
                            "letter or digit); give one with --name");
        }
        // For a channel that has an index, --name can thus only confirm the name.
        if (current_ && name_ != current_->channel) {
            return Fail(ERR_BAD_PARAMETERS, "the channel is called '" + current_->channel +
                                                "', not '" + name_ +
                                                "' (hosts follow a channel by its name)");
        }
        // Serial 41 is followed by 42, a new channel gets 1.
        serial_ = current_ ? current_->serial + 1 : 1;
        if (serial_ > channel::kMaxSerial) return Fail(ERR_GENERIC, "the serial is exhausted");
        return 0;
    }

    // Digests NEWSET first and then each --from set. A set the library cannot digest ends the run
    // before anything is copied into the channel.
    int DigestSets() {
        const LibraryDigest latest = DigestThroughLibrary(newSet_, temp_, console_);
        if (latest.code != ERR_SUCCESS) return Fail(latest.code, "NEWSET: " + latest.failure);
        digest_ = latest.hex;
        // A full digest is 32 hex digits, two for each byte. A cut one of 20 digits stands for the
        // 10 bytes before the zero byte, and that shorter text then serves as the release's
        // identity throughout.
        if (digest_.size() < 32) {
            console_.Diagnostic(
                "note: the digest of NEWSET has a zero byte; its release is known "
                "by the " +
                std::to_string(digest_.size() / 2) + " bytes before it (" + digest_ + ")");
        }
        for (size_t i = 0; i < line_.from.size(); ++i) {
            const LibraryDigest from = DigestThroughLibrary(line_.from[i], temp_, console_);
            if (from.code != ERR_SUCCESS) {
                return Fail(from.code, "--from '" + line_.from[i] + "': " + from.failure);
            }
            // Stays in step with line_.from, index for index; PlanBuilds relies on that.
            fromDigests_.push_back(from.hex);
        }
        return 0;
    }

    // The kept releases, newest first.
    std::vector<std::pair<channel::ReleaseName, std::string>> KeptReleases() const {
        // Reads the folder afresh at each call: KeepRelease sees it before the new release is
        // added, PlanBuilds afterwards. A releases folder that does not exist yet sets the error
        // code and gives an empty list.
        std::vector<std::pair<channel::ReleaseName, std::string>> kept;
        std::error_code ec;
        const fs::path folder = PathOf(InChannel(channel_, channel::kReleasesFolder));
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = Utf8Of(it->path().filename());
            const auto release = channel::ParseReleaseName(name);
            std::error_code kind;
            if (release && it->is_directory(kind)) {
                kept.emplace_back(*release, std::string(channel::kReleasesFolder) + "/" + name);
            }
        }
        // Directory order is unspecified, and sorting by name would put serial 9 after serial 10,
        // so the parsed numbers are compared.
        std::sort(kept.begin(), kept.end(),
                  [](const auto &a, const auto &b) { return a.first.serial > b.first.serial; });
        return kept;
    }

    // NEWSET whole under releases/ (copied once, into a folder that appears complete), and its
    // files' sizes and SHA-256.
    int KeepRelease() {
        // Three cases: a release not kept yet is copied in, one that is already the newest is used
        // as it stands, and an older one is renamed to the new serial. The digest alone decides
        // whether it is the same release.
        const auto kept = KeptReleases();
        for (size_t i = 0; i < kept.size(); ++i) {
            if (kept[i].first.digest != digest_) continue;
            releasePath_ = kept[i].second;
            // An older release published again becomes the newest: its folder takes the new
            // serial, so that the kept releases still sort by age. The present index names only
            // its own latest release's folder, which is the newest already.
            if (i > 0) {
                // With 5-aa and 6-bb kept, publishing aa again as serial 7 turns 5-aa into 7-aa,
                // ahead of 6-bb.
                const std::string renamed = channel::ReleaseFolder(serial_, digest_);
                if (!platform::MoveFile(Wide(InChannel(channel_, releasePath_)).c_str(),
                                        Wide(InChannel(channel_, renamed)).c_str())) {
                    return Fail(ERR_DISK_ACCESS, "cannot rename '" + releasePath_ + "' (" +
                                                     channel::LastErrorText() + ")");
                }
                releasePath_ = renamed;
            }
            break;
        }
        std::error_code ec;
        // The error code is not looked at here, because a releases folder that could not be made
        // shows at once when the partial folder is created inside it.
        fs::create_directories(PathOf(InChannel(channel_, channel::kReleasesFolder)), ec);
        if (releasePath_.empty()) {
            releasePath_ = channel::ReleaseFolder(serial_, digest_);
            // The copy grows under a name that marks it as unfinished and gets its release name by
            // one rename, so a folder with a release name is a complete one.
            const std::string partial =
                InChannel(channel_, std::string(channel::kReleasesFolder) + "/.partial-" +
                                        std::to_string(serial_) + "-" + digest_);
            // An interrupted run with the same serial and digest may have left this folder, and
            // create_directory returns false for one that exists.
            platform::RemoveTree(partial);
            if (!fs::create_directory(PathOf(partial), ec)) {
                return Fail(ERR_DISK_ACCESS, "cannot make '" + partial + "': " + ec.message());
            }
            for (const std::string &name : newListing_.names) {
                // NEWSET may be a single file; its listing then holds that file's name, and the
                // operand itself is the path to read.
                const std::string from =
                    newListing_.folder ? Utf8Of(PathOf(newSet_) / PathOf(name)) : newSet_;
                std::string error;
                const auto bytes = channel::ReadSmallFile(from, uint64_t{1} << 32, &error);
                if (!bytes || !channel::CreateWhole(Utf8Of(PathOf(partial) / PathOf(name)), *bytes,
                                                    platform::FileContent::kShared, &error)) {
                    platform::RemoveTree(partial);
                    return Fail(ERR_DISK_ACCESS, "cannot keep NEWSET in the channel: " + error);
                }
            }
            // The partial folder's entries are flushed before the rename and the parent folder
            // after it, so that after a power loss the release name does not stand for a folder
            // whose files are missing.
            platform::FlushFolder(Wide(partial).c_str());
            if (!platform::MoveFile(Wide(partial).c_str(),
                                    Wide(InChannel(channel_, releasePath_)).c_str())) {
                platform::RemoveTree(partial);
                return Fail(ERR_DISK_ACCESS, "cannot put the release in place at '" + releasePath_ +
                                                 "' (" + channel::LastErrorText() + ")");
            }
            platform::FlushFolder(Wide(InChannel(channel_, channel::kReleasesFolder)).c_str());
            // From here on the destructor answers for the folder; the failures above remove the
            // partial folder themselves.
            createdRelease_ = true;
        }
        // Sizes and hashes are taken from the kept copy and not from NEWSET, so the index
        // describes the files the channel really holds. The sorted names give the index a fixed
        // file order.
        std::vector<std::string> names = newListing_.names;
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string file = InChannel(channel_, releasePath_ + "/" + name);
            const auto digest = channel::Sha256OfFile(file);
            if (!digest) return Fail(ERR_DISK_ACCESS, "cannot read the kept '" + file + "'");
            files_.push_back({name, digest->size, digest->sha256});
            releaseBytes_ += digest->size;
        }
        return 0;
    }

    // The entry for `from` in the present index, if that index already leads to the release being
    // published, and null otherwise. The pointer goes into current_, which no stage changes after
    // ReadCurrentIndex.
    const channel::UpdateEntry *Published(const std::string &from) const {
        if (!current_ || current_->latest.digest != digest_) return nullptr;
        return channel::UpdateFrom(*current_, from);
    }

    void PlanBuilds() {
        // Starting with the new digest keeps the release from becoming a source for itself;
        // KeptReleases lists its folder too by now.
        std::set<std::string> seen = {digest_};
        for (const auto &[release, path] : KeptReleases()) {
            // Counts accepted sources, not folders looked at. With --keep 2 and serials 9 (the new
            // one), 8, 7 and 6 kept, 9 is passed over without counting and 8 and 7 are taken.
            if (keptSources_.size() >= line_.keep) break;
            if (!seen.insert(release.digest).second) continue;
            keptSources_.push_back(path);
            AddBuild({"kept release " + ShortDigest(release.digest), InChannel(channel_, path),
                      release.digest});
        }
        for (size_t i = 0; i < line_.from.size(); ++i) {
            // A --from set equal to the new release, to a kept source or to an earlier --from is
            // left out, since the channel needs one difference file for each starting digest.
            if (!seen.insert(fromDigests_[i]).second) continue;
            AddBuild({line_.from[i], line_.from[i], fromDigests_[i]});
        }
    }

    void AddBuild(Source source) {
        Build build;
        // The path follows from the two digests alone, so publishing the same release again
        // arrives at the same path and can find the earlier file.
        build.path = channel::UpdatePath(source.digest, digest_);
        // A difference file the channel has already (the same release published again) is kept
        // when it is still the file its index names.
        if (const channel::UpdateEntry *published = Published(source.digest)) {
            // The file on disk is hashed again and the index entry is not simply believed: a file
            // that is missing or has changed since fails the comparison and is built anew.
            const auto digest = channel::Sha256OfFile(InChannel(channel_, published->path));
            if (published->path == build.path && digest && digest->size == published->size &&
                digest->sha256 == published->sha256) {
                build.reused = true;
                build.bytes = published->size;
                build.sha256 = published->sha256;
            }
        }
        // Moved last, because the digest in it is read above.
        build.source = std::move(source);
        builds_.push_back(std::move(build));
    }

    // The plain size of NEWSET: what a build holds in memory grows with it.
    uint64_t PlainBytes() const {
        // Decrypts the kept files one after another just to learn their plain lengths; each buffer
        // is freed before the next file.
        uint64_t total = 0;
        for (const std::string &name : newListing_.names) {
            const std::string file = InChannel(channel_, releasePath_ + "/" + name);
            std::string error;
            const auto bytes = channel::ReadSmallFile(file, uint64_t{1} << 31, &error);
            nol::UniqueBytes plain;
            uint32_t length = 0;
            if (!bytes ||
                nol::CryptPatternBuffer(bytes->data(), static_cast<int32_t>(bytes->size()), &plain,
                                        &length, 0) != nol::CRYPT_OK) {
                // With a sum of 0, JobLimit falls back on the 512 MiB minimum for each build.
                return 0;
            }
            total += length;
        }
        return total;
    }

    // How many builds run at once: --jobs, or all of them when it is 0, cut down to what the
    // memory holds. With 100 MiB of plain content a build is reckoned at 1,000 MiB, so 8 GiB
    // available allow 8; with 5 pending the result is 5. When available memory is reported as 0,
    // that cut is skipped. One build runs even if the memory seems too small for it.
    size_t JobLimit(size_t pending) const {
        size_t limit = line_.jobs != 0 ? line_.jobs : pending;
        const uint64_t available = platform::AvailableMemory();
        const uint64_t each = std::max(kMinBuildMemory, kBuildMemoryPerPlainByte * PlainBytes());
        if (available > 0) limit = std::min<size_t>(limit, std::max<uint64_t>(1, available / each));
        return std::max<size_t>(1, std::min(limit, pending));
    }

    bool StartBuild(Build &build, size_t number) {
        // The number tells the builds apart in the shared staging folder: build 0 writes 0.diff,
        // 0.out and 0.err.
        const std::string stem = Utf8Of(PathOf(staging_.path()) / PathOf(std::to_string(number)));
        build.output = stem + ".diff";
        build.log = stem + ".out";
        build.errors = stem + ".err";
        // The build's target is the kept copy in the channel, not the NEWSET operand, so a change
        // to the operand during the run does not reach the difference files.
        const std::vector<std::string> arguments = {"build",
                                                    "--engine",
                                                    engine_,
                                                    "--temp",
                                                    temp_.path(),
                                                    "--option",
                                                    std::to_string(line_.buildSwitches),
                                                    build.source.path,
                                                    InChannel(channel_, releasePath_),
                                                    build.output};
        build.child = std::make_unique<platform::ChildProcess>();
        build.started = Clock::now();
        std::string error;
        if (!build.child->Start(platform::ExecutablePath(), arguments, build.log, build.errors,
                                &error)) {
            // The caller puts a build on the running list only on success, so setting failure_
            // here is enough to end the loop in RunBuilds.
            failure_ = {ERR_GENERIC,
                        "cannot start the build from " + build.source.shown + ": " + error};
            return false;
        }
        return true;
    }

    // A finished build: its status, then the check that applying it gives NEWSET's release.
    bool Finished(Build &build, int status) {
        // Taken when the parent gets to this build. It can include time the parent spent checking
        // another one, since the checks run one at a time.
        build.seconds = std::chrono::duration<double>(Clock::now() - build.started).count();
        build.child.reset();
        if (status != 0) {
            const std::string cause = TailOf(build.errors);
            // Statuses 1 to 12 are passed on as they are. Anything else, a negative one or 137 for
            // example, becomes ERR_GENERIC.
            failure_ = {status > 0 && status <= 12 ? status : ERR_GENERIC,
                        "the build from " + build.source.shown + " failed" +
                            (cause.empty() ? std::string() : ": " + cause)};
            return false;
        }
        // A fresh folder for each check, so that files from one apply cannot mix with those of
        // another and change the digest.
        const std::string check =
            Utf8Of(PathOf(temp_.path()) / PathOf("check-" + std::to_string(checks_++)));
        std::error_code ec;
        fs::create_directory(PathOf(check), ec);
        std::string failure;
        const int32_t code = ApplyThroughLibrary(build.source.path, build.output, check, engine_,
                                                 temp_, false, console_, "check", &failure);
        if (code != ERR_SUCCESS) {
            failure_ = {code, "the difference file from " + build.source.shown +
                                  " does not apply: " + failure};
            return false;
        }
        // The proof that counts: the applied result must have the digest of NEWSET. Its folder is
        // removed before the comparison, so it goes in either case.
        const LibraryDigest got = DigestThroughLibrary(check, temp_, console_);
        platform::RemoveTree(check);
        if (got.code != ERR_SUCCESS || got.hex != digest_) {
            failure_ = {kExitCheckFailed,
                        "the difference file from " + build.source.shown + " gives release " +
                            (got.code == ERR_SUCCESS ? got.hex : "(none: " + got.failure + ")") +
                            ", not " + digest_};
            return false;
        }
        // Size and hash are taken from the file that has just passed the check, and WriteIndex
        // puts them into the index.
        const auto digest = channel::Sha256OfFile(build.output);
        if (!digest) {
            failure_ = {ERR_DISK_ACCESS, "cannot read the built '" + build.output + "'"};
            return false;
        }
        build.bytes = digest->size;
        build.sha256 = digest->sha256;
        if (console_.verbosity() == Verbosity::kVerbose) {
            console_.Line("built and checked the difference file from " + build.source.shown +
                          ": " + Grouped(build.bytes) + " bytes");
        }
        return true;
    }

    // Every build in a process of its own, as many at once as the limit allows; the parent
    // checks each as it ends while the others go on.
    int RunBuilds() {
        // Points into builds_, which must not grow from here on; PlanBuilds has filled it
        // completely.
        std::vector<Build *> pending;
        for (Build &build : builds_) {
            if (!build.reused) pending.push_back(&build);
        }
        if (pending.empty()) return 0;
        const size_t limit = JobLimit(pending.size());
        if (console_.verbosity() == Verbosity::kVerbose) {
            console_.Line("building " + std::to_string(pending.size()) + " difference files, " +
                          std::to_string(limit) + " at once");
        }
        // A list, because entries are erased in the middle of the walk below and the other
        // iterators have to stay valid.
        std::list<Build *> running;
        size_t next = 0, number = 0;
        // Each turn fills the free places, polls the running builds and checks those that have
        // ended. The first failure leaves the loop, and no further build is started.
        while (next < pending.size() || !running.empty()) {
            while (!failure_ && next < pending.size() && running.size() < limit) {
                Build *build = pending[next++];
                if (!StartBuild(*build, number++)) break;
                running.push_back(build);
            }
            if (failure_) break;
            bool progressed = false;
            for (auto it = running.begin(); it != running.end();) {
                int status = 0;
                if (!(*it)->child->Poll(&status)) {
                    ++it;
                    continue;
                }
                progressed = true;
                Build *build = *it;
                // Taken off the list before the check, so that after a failure the list holds just
                // the builds still to be stopped.
                it = running.erase(it);
                if (!Finished(*build, status)) break;
            }
            if (failure_) break;
            // The pause is skipped after a build has ended, so that its place is filled at once.
            if (!progressed) platform::Sleep(20);
        }
        if (failure_) {
            for (Build *build : running) build->child.reset();  // killed and waited for
            return Fail(failure_->first, failure_->second);
        }
        return 0;
    }

    // The built files into updates/, each flushed to disk first.
    int PlaceBuilds() {
        std::error_code ec;
        fs::create_directories(PathOf(InChannel(channel_, channel::kUpdatesFolder)), ec);
        for (Build &build : builds_) {
            if (build.reused) continue;
            const String output = Wide(build.output);
            // Append mode gives a writable handle to flush through without cutting the file's
            // content.
            std::FILE *file = platform::OpenFile(output.c_str(), "ab");
            const bool flushed = file != nullptr && platform::FlushFile(file);
            if (file != nullptr) platform::CloseFile(file);
            // The file's content reaches the disk before its final name does; a failed open or
            // flush leaves the file where it is. The folder is flushed once, after the last move.
            if (!flushed || !platform::ReplaceFile(output.c_str(),
                                                   Wide(InChannel(channel_, build.path)).c_str())) {
                return Fail(ERR_DISK_ACCESS, "cannot put '" + build.path + "' in place (" +
                                                 channel::LastErrorText() + ")");
            }
        }
        platform::FlushFolder(Wide(InChannel(channel_, channel::kUpdatesFolder)).c_str());
        return 0;
    }

    // The new index and its signature under fresh names, then the signature and the index
    // renamed into place.
    int WriteIndex() {
        // Puts the index together from what the earlier stages left in the members, signs it and
        // swaps it in. Nothing visible in the channel changes until both files are completely
        // written and flushed.
        channel::ChannelIndex index;
        index.channel = name_;
        index.serial = serial_;
        index.published = Now();
        // 30 days add 2,592,000 seconds. The 64-bit factor matters: in 32 bits the product would
        // overflow from 24,856 days on.
        index.expires = index.published + int64_t{86400} * line_.validDays;
        index.latest.digest = digest_;
        index.latest.files = files_;
        // Reused files are listed beside the new ones, with the figures AddBuild took from the
        // present index.
        for (const Build &build : builds_) {
            index.updates.push_back(
                {build.source.digest, digest_, build.path, build.bytes, build.sha256});
        }
        if (line_.full) index.whole = channel::WholeRelease{releasePath_, files_};
        std::string error;
        const auto text = channel::FormatIndex(index, &error);
        if (!text) return Fail(ERR_GENERIC, "the new index would not be valid: " + error);
        // A view of `text`, not a copy: the same bytes are signed and then written, so the
        // signature fits the file exactly.
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(text->data()),
                                             text->size());
        const auto signature = channel::Sign(
            bytes, secret_, channel::ChannelTrustedComment(index.published, name_, serial_));
        if (!signature) return Fail(ERR_GENERIC, "the index cannot be signed");
        const String folder = Wide(channel_);
        platform::TemporaryFile indexFile, signatureFile;
        const std::span<const uint8_t> signatureBytes(
            reinterpret_cast<const uint8_t *>(signature->data()), signature->size());
        using Flush = platform::TemporaryFile::Flush;
        // Both files are made in the channel folder itself, which keeps the moves below within one
        // folder. A full disk shows here, while the old index and its signature are still
        // untouched.
        if (!indexFile.CreateIn(folder) || !indexFile.Write(bytes) ||
            !indexFile.Finish(Flush::kToDisk) || !signatureFile.CreateIn(folder) ||
            !signatureFile.Write(signatureBytes) || !signatureFile.Finish(Flush::kToDisk)) {
            return Fail(ERR_DISK_ACCESS,
                        "cannot write the new index (" + channel::LastErrorText() + ")");
        }
        const String indexTarget = Wide(InChannel(channel_, channel::kIndexName));
        const String signatureTarget = Wide(InChannel(channel_, channel::kSignatureName));
        // The signature goes first and the index last, so once the new index can be seen its
        // signature is already beside it.
        if (!signatureFile.MoveTo(signatureTarget)) {
            return Fail(ERR_DISK_ACCESS,
                        "cannot put the new signature in place (" + channel::LastErrorText() + ")");
        }
        if (!indexFile.MoveTo(indexTarget)) {
            // Read before the old signature is put back, since that call may overwrite the last
            // error.
            const std::string cause = channel::LastErrorText();
            // The old signature goes back beside the old index: hosts go on seeing a pair.
            if (!oldSignature_.empty()) {
                channel::ReplaceWhole(
                    InChannel(channel_, channel::kSignatureName),
                    {reinterpret_cast<const uint8_t *>(oldSignature_.data()), oldSignature_.size()},
                    platform::FileContent::kShared, &error);
            }
            return Fail(ERR_DISK_ACCESS, "cannot put the new index in place (" + cause + ")");
        }
        platform::FlushFolder(folder.c_str());
        // Marks the publish as done: the destructor now leaves the release folder alone, and
        // RemoveStale and Report read the index from here.
        published_ = std::move(index);
        return 0;
    }

    // What neither the new index nor the one it replaced names goes: difference files of this
    // channel's naming and kept releases beyond the last K, and what interrupted publishes left.
    void RemoveStale() {
        std::set<std::string> named;
        // On a first publish there is no earlier index and the second pointer is null. Counting
        // the replaced index too gives files one more round: publishing serial 8 spares what 7
        // named and removes what only 6 did.
        for (const channel::ChannelIndex *index : {&*published_, current_ ? &*current_ : nullptr}) {
            if (index == nullptr) continue;
            for (const channel::UpdateEntry &update : index->updates) named.insert(update.path);
            if (index->whole) named.insert(index->whole->path);
        }
        // The new release and the K sources stay even when no index names their folders, because
        // the next publish builds from them.
        std::set<std::string> keep(keptSources_.begin(), keptSources_.end());
        keep.insert(releasePath_);
        // Collects the names before visiting them, since removing entries while a directory
        // iterator is open leaves it unspecified what the iterator still returns.
        auto each = [&](const char *folder, auto &&visit) {
            std::error_code ec;
            std::vector<std::string> names;
            for (fs::directory_iterator it(PathOf(InChannel(channel_, folder)), ec), end;
                 !ec && it != end; it.increment(ec)) {
                names.push_back(Utf8Of(it->path().filename()));
            }
            for (const std::string &name : names) visit(std::string(folder) + "/" + name, name);
        };
        each(channel::kUpdatesFolder, [&](const std::string &path, const std::string &name) {
            // Files that do not look like "from-....diff" are left alone. The length test keeps
            // the substr start from wrapping around.
            if (name.rfind("from-", 0) == 0 && name.size() > 5 &&
                name.substr(name.size() - 5) == ".diff" && named.count(path) == 0) {
                Remove(path);
            }
        });
        each(channel::kReleasesFolder, [&](const std::string &path, const std::string &name) {
            // A partial folder can go without further tests: this run has renamed its own, and the
            // lock keeps another publish from having one under way.
            if (name.rfind(".partial-", 0) == 0 ||
                (channel::ParseReleaseName(name) && keep.count(path) == 0 &&
                 named.count(path) == 0)) {
                Remove(path);
            }
        });
        std::error_code ec;
        for (fs::directory_iterator it(PathOf(channel_), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = Utf8Of(it->path().filename());
            const std::string path = Utf8Of(it->path());
            // This run's own staging folder has the same prefix and is still in use by staging_,
            // so it is passed over.
            if (name.rfind(".publish-", 0) == 0 && !SameEntry(path, staging_.path())) Remove(name);
        }
    }

    void Remove(const std::string &relative) {
        // A removal that fails does not fail the publish. The entry is just not reported as
        // removed, and the next run comes across it again.
        if (platform::RemoveTree(InChannel(channel_, relative))) removed_.push_back(relative);
    }

    void Report() {
        // Run gets here only after WriteIndex has succeeded, so published_ is set.
        const channel::ChannelIndex &index = *published_;
        // The document goes to standard output even when the verbosity is quiet, which holds back
        // just the lines that follow it.
        if (line_.json) {
            std::vector<std::string> updates;
            for (const Build &build : builds_) {
                // The time is written as whole milliseconds, rounded by the added 0.5: 12.3456
                // seconds become 12346.
                updates.push_back(
                    JsonObject()
                        .Add("from", build.source.digest)
                        .Add("source", build.source.shown)
                        .Add("path", build.path)
                        .Add("bytes", build.bytes)
                        .Add("seconds_x1000", static_cast<uint64_t>(build.seconds * 1000 + 0.5))
                        .Add("built", !build.reused)
                        .Text());
            }
            std::printf("%s\n", JsonObject()
                                    .Add("channel", channel_)
                                    .Add("name", index.channel)
                                    .Add("serial", index.serial)
                                    .Add("release", index.latest.digest)
                                    .Add("release_bytes", releaseBytes_)
                                    .Add("expires", channel::FormatTime(index.expires))
                                    .AddRaw("whole", index.whole ? JsonString(index.whole->path)
                                                                 : std::string("null"))
                                    .AddRaw("updates", JsonArray(updates))
                                    .Add("removed", removed_)
                                    .Text()
                                    .c_str());
        }
        if (console_.verbosity() == Verbosity::kQuiet) return;
        console_.Line("published release " + index.latest.digest + " as serial " +
                      std::to_string(index.serial) + " of channel " + index.channel + " (" +
                      Grouped(releaseBytes_) + " bytes, " +
                      (index.whole ? "whole in the channel, " : "") + "expires " +
                      channel::FormatTime(index.expires) + ")");
        if (builds_.empty()) return;
        char row[256];
        // The widths match those of the rows below; the ratio's 7 places and its percent sign fill
        // the 8 of the heading.
        std::snprintf(row, sizeof row, "  %-34s %14s %8s %9s", "from release", "size", "ratio",
                      "time");
        console_.Line(row);
        for (const Build &build : builds_) {
            // Size relative to the release as stored: 2,000,000 bytes against 109,000,000 are
            // shown as 1.83%. A release of 0 bytes would divide by zero, so it shows 0.
            const double ratio =
                releaseBytes_ > 0 ? 100.0 * static_cast<double>(build.bytes) / releaseBytes_ : 0;
            char time[32];
            if (build.reused) {
                std::snprintf(time, sizeof time, "%s", "kept");
            } else {
                std::snprintf(time, sizeof time, "%.1f s", build.seconds);
            }
            std::snprintf(row, sizeof row, "  %-34s %14s %7.2f%% %9s",
                          build.source.digest.empty() ? "(empty)" : build.source.digest.c_str(),
                          Grouped(build.bytes).c_str(), ratio, time);
            console_.Line(row);
        }
    }

    const CommandLine &line_;
    Console &console_;
    std::string channel_;
    const std::string newSet_;
    channel::SecretKey secret_;
    SetListing newListing_;
    std::vector<SetListing> fromListings_;
    // Members are destroyed in reverse order, so the lock, declared before the working and staging
    // folders, is given up after both are gone.
    platform::FolderLock lock_;
    std::string engine_;
    WorkingFolder temp_;
    PrivateFolder staging_;  // in the channel, so that the built files are renamed into place
    // Empty when the channel has no index yet. Otherwise it supplies the name, the serial, the
    // reusable files and what RemoveStale has to spare.
    std::optional<channel::ChannelIndex> current_;
    std::string oldSignature_;
    std::string name_;
    uint64_t serial_ = 0;
    std::string digest_;
    std::vector<std::string> fromDigests_;
    // Channel-relative, and empty until KeepRelease has found or chosen the folder; that emptiness
    // is how it knows a copy is needed.
    std::string releasePath_;
    bool createdRelease_ = false;
    std::vector<channel::ReleaseFile> files_;
    uint64_t releaseBytes_ = 0;
    std::vector<std::string> keptSources_;
    // Declared after staging_ and temp_, hence destroyed before them: a child still running on an
    // early exit is ended before its folders are given up.
    std::vector<Build> builds_;
    size_t checks_ = 0;
    // The exit status and cause of a build that could not be started, failed or did not pass its
    // check. StartBuild and Finished set it, RunBuilds stops on it and reports it.
    std::optional<std::pair<int, std::string>> failure_;
    std::optional<channel::ChannelIndex> published_;
    std::vector<std::string> removed_;
};

}  // namespace

// The object lives for this call only, so an unpublished release folder is gone by the time the
// caller gets the status.
int RunPublish(const CommandLine &line, Console &console) {
    Publish publish(line, console);
    return publish.Run();
}

}  // namespace nolcli
