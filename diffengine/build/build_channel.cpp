/*
 * Carries one difference file from argument checks to its final place, with stage_ refusing calls
 * made out of order. WriteHeader writes no bytes: it checks the fixed values and remembers the
 * path. Compare does the work in one go, reading both inputs into memory, building header and
 * payload, writing them to finished_ and queueing warnings. Close then moves finished_ to the
 * remembered path, and NextWarning hands out the queued texts one at a time.
 */
#include "diffengine/build/build_channel.h"

#include <algorithm>
#include <string>

#include "diffengine/format/difference_build.h"

namespace nol::diff {

using rtpatch::BuildCode;

namespace {

constexpr uint32_t kProgressComplete = 32768;

String Quoted(StringView path) {
    return Widen("\"") + String(path) + Widen("\"");
}

String Decimal(uint64_t value) {
    return Widen(std::to_string(value));
}

// Forwards progress to the caller's function, never decreasing, and remembers a cancel.
class ProgressRelay {
  public:
    explicit ProgressRelay(rtpatch::ProgressFn fn) : fn_(fn) {}

    // Returns false once the caller has asked to stop; from then on the function is not called
    // again. Only a return value of 1 cancels, and a null function never does. Values are held
    // between the last one sent and 32768: reports of 100, 90 and 40000 reach the caller as 100,
    // 100 and 32768.
    bool Report(uint32_t value) {
        if (cancelled_) return false;
        last_ = std::clamp(value, last_, kProgressComplete);
        if (fn_ != nullptr && fn_(last_) == 1) cancelled_ = true;
        return !cancelled_;
    }

  private:
    rtpatch::ProgressFn fn_;
    uint32_t last_ = 0;
    bool cancelled_ = false;
};

}  // namespace

// Returns the code it was given, so a failing path can set its text and leave in one statement.
BuildCode BuildChannel::Fail(BuildCode code, String message) {
    error_ = std::move(message);
    return code;
}

// Stores nothing and does not look at the stage, so it can be called at any point in the channel's
// life.
BuildCode BuildChannel::SetFormat(int32_t format) {
    error_.clear();
    if (format == 0) return BuildCode::kOk;
    return Fail(BuildCode::kUnsupportedValue, Widen("The only format is 0."));
}

// A refused header leaves the stage at kOpen, so the caller may correct the arguments and call
// again on the same channel.
BuildCode BuildChannel::WriteHeader(const NolChar *diffPath, uint32_t flags, uint32_t value8,
                                    uint32_t value0, bool reservedNull, int32_t patchVersion) {
    error_.clear();
    if (stage_ != Stage::kOpen) {
        return Fail(BuildCode::kOutOfOrder,
                    Widen("The header of this channel was already written."));
    }
    if (diffPath == nullptr || diffPath[0] == 0 || !reservedNull) {
        return Fail(BuildCode::kBadArgument,
                    Widen("The header needs a difference path and null reserved arguments."));
    }
    if (flags != rtpatch::kHeaderFeatures || value8 != rtpatch::kHeaderChecksumWidth ||
        value0 != rtpatch::kHeaderReserved) {
        return Fail(BuildCode::kUnsupportedValue,
                    Widen("The header values must be 0x20064, 8 and 0."));
    }
    if (patchVersion != rtpatch::kPatchVersion) {
        return Fail(BuildCode::kUnsupportedValue, Widen("The patch version must be 500."));
    }
    // The path is kept as a copy because Compare and Close need it after this call has returned.
    // The stage moves on only now, when every check has passed.
    diffPath_ = diffPath;
    stage_ = Stage::kHeader;
    return BuildCode::kOk;
}

// Changes nothing but the error text, so after a refusal here the channel can still run its one
// compare with corrected arguments. The order of the checks matters: each pointer and count is
// tested before a later check relies on it.
BuildCode BuildChannel::CheckCompareArguments(const CompareArguments &args) {
    if (stage_ == Stage::kOpen) {
        return Fail(BuildCode::kOutOfOrder,
                    Widen("The header must be written before the files are compared."));
    }
    if (stage_ != Stage::kHeader) {
        return Fail(BuildCode::kOutOfOrder, Widen("This channel has already compared its files."));
    }
    // The comparison is of the text, not of the file it leads to: another spelling of the same
    // path is refused.
    if (args.diffPath == nullptr || diffPath_ != args.diffPath) {
        return Fail(BuildCode::kBadArgument,
                    Widen("The difference path differs from the one given to the header."));
    }
    if (!args.reservedAsExpected) {
        return Fail(BuildCode::kBadArgument,
                    Widen("The reserved compare arguments must be -1, -1, 0, null, null, 0, 0."));
    }
    const rtpatch::SystemsRecord *systems = args.systems;
    // The size is tested before any other field is used, so a record with a different layout is
    // turned away unread.
    if (systems == nullptr || systems->size != sizeof(rtpatch::SystemsRecord)) {
        return Fail(BuildCode::kBadArgument, Widen("The file record is missing or not 32 bytes."));
    }
    // Both counts must be 1 before element 0 of either path array may be read below.
    if (systems->oldCount != 1 || systems->newCount != 1) {
        return Fail(BuildCode::kFileCount,
                    Widen("A compare takes exactly one old and one new file; this one has ") +
                        Decimal(systems->oldCount) + Widen(" and ") + Decimal(systems->newCount) +
                        Widen("."));
    }
    if (systems->oldPaths == nullptr || systems->newPaths == nullptr ||
        systems->oldPaths[0] == nullptr || systems->newPaths[0] == nullptr ||
        systems->oldPaths[0][0] == 0 || systems->newPaths[0][0] == 0) {
        return Fail(BuildCode::kBadArgument, Widen("The old or the new file path is missing."));
    }
    // The message shows the rejected word in decimal: 0x201 appears as 513.
    if (!IsValidOptionsWord(args.options)) {
        return Fail(BuildCode::kUnsupportedOptions,
                    Widen("The options word ") + Decimal(args.options) +
                        Widen(" is not one of 0, 5, 0x200 and 0x205."));
    }
    // A null entry name is allowed and treated as an empty one, here and again when Compare passes
    // it on.
    const String entry = args.entryName != nullptr ? String(args.entryName) : String();
    if (!IsStorableEntryName(entry)) {
        return Fail(BuildCode::kBadName, Widen("The entry name is longer than 32767 characters."));
    }
    // Only the last part of each path is checked, as that is all BuildDifference is given; the
    // folders do not go into the difference.
    for (const NolChar *path : {systems->oldPaths[0], systems->newPaths[0]}) {
        if (!IsStorableFileName(NamePart(path))) {
            return Fail(BuildCode::kBadName, Widen("The file name of ") + Quoted(path) +
                                                 Widen(" cannot be carried by a difference file."));
        }
    }
    return BuildCode::kOk;
}

// `role` is the word "old" or "new" and serves only the error text. The size limit is handed to
// the read itself, and each outcome is turned into a build code here.
BuildCode BuildChannel::ReadInput(const NolChar *path, const char *role,
                                  std::vector<uint8_t> *data) {
    switch (ReadWholeFile(path, kMaxContentSize, data)) {
        case ReadStatus::kOk:
            return BuildCode::kOk;
        case ReadStatus::kTooLarge:
            return Fail(BuildCode::kFileTooLarge, Widen("The ") + Widen(role) + Widen(" file ") +
                                                      Quoted(path) +
                                                      Widen(" is larger than 2147483647 bytes."));
        case ReadStatus::kOutOfMemory:
            return Fail(BuildCode::kOutOfMemory, Widen("The ") + Widen(role) + Widen(" file ") +
                                                     Quoted(path) +
                                                     Widen(" does not fit in memory."));
        // A missing file and one that fails to read share the general message below.
        case ReadStatus::kMissing:
        case ReadStatus::kFailed:
            break;
    }
    return Fail(BuildCode::kReadFailed, Widen("The ") + Widen(role) + Widen(" file ") +
                                            Quoted(path) + Widen(" cannot be read."));
}

// Works from the header alone and may queue more than one text. An empty old file, a new file of
// 5000 bytes and a payload of 5100 give two warnings: whole file carried, and no gain in size.
// When both files are empty, only the first warning is given.
void BuildChannel::AddWarnings(const DifferenceHeader &header) {
    if (header.newSize == 0) {
        warnings_.emplace_back(Widen("The new file is empty."));
    } else if (header.oldSize == header.newSize && header.oldHash == header.newHash) {
        warnings_.emplace_back(Widen("The new file is identical to the old file."));
    }
    if (header.oldSize == 0 && header.newSize != 0) {
        warnings_.emplace_back(
            Widen("The old file is empty; the difference carries the whole new file."));
    }
    // Below a few KiB the payload's fixed overhead outweighs any gain; no news there.
    if (header.newSize >= 4096 && header.payloadSize >= header.newSize) {
        warnings_.emplace_back(Widen("The difference (") + Decimal(header.payloadSize) +
                               Widen(" bytes) is not smaller than the new file (") +
                               Decimal(header.newSize) + Widen(" bytes)."));
    }
}

BuildCode BuildChannel::WriteDifference(const DifferenceHeader &header,
                                        std::span<const uint8_t> payload) {
    const std::vector<uint8_t> headerBytes = EncodeHeader(header);
    // The temporary file is made in the target's own folder, so that Close can put it in place by
    // a rename, without copying between volumes.
    if (!finished_.CreateIn(FolderPart(diffPath_))) {
        return Fail(BuildCode::kCreateFailed, Widen("The difference file ") + Quoted(diffPath_) +
                                                  Widen(" cannot be created in its folder."));
    }
    // The first step to fail skips the rest, and the partial file is discarded so that Close has
    // nothing incomplete to move.
    if (!finished_.Write(headerBytes) || !finished_.Write(payload) || !finished_.Finish()) {
        finished_.Discard();
        return Fail(BuildCode::kWriteFailed,
                    Widen("Writing the difference file ") + Quoted(diffPath_) + Widen(" failed."));
    }
    return BuildCode::kOk;
}

BuildCode BuildChannel::Compare(const CompareArguments &args) {
    error_.clear();
    warnings_.clear();
    if (const BuildCode code = CheckCompareArguments(args); code != BuildCode::kOk) return code;
    // Set before the first progress call: that function may call back into this channel, and a
    // nested compare must already find the stage closed to it. Every early return below leaves it
    // so.
    stage_ = Stage::kFailed;  // one compare per channel, successful or not

    ProgressRelay relay(args.progress);
    // Asking before the files are read lets a caller cancel without paying for the reads.
    if (!relay.Report(0)) return Fail(BuildCode::kCancelled, Widen("The build was cancelled."));
    const NolChar *oldPath = args.systems->oldPaths[0];
    const NolChar *newPath = args.systems->newPaths[0];
    std::vector<uint8_t> oldData;
    std::vector<uint8_t> newData;
    if (const BuildCode code = ReadInput(oldPath, "old", &oldData); code != BuildCode::kOk) {
        return code;
    }
    if (const BuildCode code = ReadInput(newPath, "new", &newData); code != BuildCode::kOk) {
        return code;
    }

    DifferenceHeader header;
    std::vector<uint8_t> payload;
    // The relay's answer goes back to the builder, which is how a cancel from the caller ends the
    // build as kCancelled.
    const BuildStatus built = BuildDifference(
        args.entryName != nullptr ? StringView(args.entryName) : StringView(), NamePart(oldPath),
        NamePart(newPath), oldData, newData, args.options,
        [&relay](uint32_t value) { return relay.Report(value); }, &header, &payload);
    switch (built) {
        case BuildStatus::kOk:
            break;
        case BuildStatus::kCancelled:
            return Fail(BuildCode::kCancelled, Widen("The build was cancelled."));
        case BuildStatus::kOutOfMemory:
            return Fail(BuildCode::kOutOfMemory, Widen("The compare ran out of memory."));
        case BuildStatus::kSelfCheckFailed:
            return Fail(
                BuildCode::kInternal,
                Widen(
                    "The delta core produced a difference that does not reproduce the new file."));
    }
    // Swapping with an empty vector gives the memory back, which clear() would not do. Each input
    // can be close to 2 GiB and neither is needed for writing.
    std::vector<uint8_t>().swap(oldData);
    std::vector<uint8_t>().swap(newData);
    if (const BuildCode code = WriteDifference(header, payload); code != BuildCode::kOk) {
        return code;
    }
    // The caller can still cancel at this last report, although the file is complete by then; it
    // is discarded so that Close does not put it in place.
    if (!relay.Report(kProgressComplete)) {
        finished_.Discard();
        return Fail(BuildCode::kCancelled, Widen("The build was cancelled."));
    }
    AddWarnings(header);
    stage_ = Stage::kCompared;
    return BuildCode::kOk;
}

// Succeeds without doing anything when there is no finished file, so a channel that never
// compared, or whose compare failed, can be closed like any other.
BuildCode BuildChannel::Close() {
    error_.clear();
    if (!finished_.Exists() || finished_.MoveTo(diffPath_)) return BuildCode::kOk;
    // Read straight after the failed move, before another system call can replace the value.
    const uint32_t reason = platform::LastError();
    const bool gone =
        reason == platform::kErrorFileNotFound || reason == platform::kErrorPathNotFound;
    // The first failure keeps the file and asks for another close; a second one deletes it and is
    // final. If the file or folder no longer exists, waiting cannot help, so even the first
    // failure is final.
    if (!renameRetried_ && !gone) {
        // Another program may hold the target open for a moment (a virus scanner, an indexer);
        // the caller waits and closes again.
        renameRetried_ = true;
        return Fail(BuildCode::kCloseRetry, Widen("The difference file ") + Quoted(diffPath_) +
                                                Widen(" cannot be put in place yet; close again."));
    }
    finished_.Discard();
    return Fail(BuildCode::kRenameFailed, Widen("The difference file ") + Quoted(diffPath_) +
                                              Widen(" cannot be put in place."));
}

// Each call takes one text off the queue in the order added. A bad record is refused by code
// alone, leaving the error text as it was.
BuildCode BuildChannel::NextWarning(rtpatch::WarningRecord *record) {
    if (record == nullptr || record->size != sizeof(rtpatch::WarningRecord)) {
        return BuildCode::kBadArgument;
    }
    if (warnings_.empty()) {
        // An empty queue is not an error: the caller reads on until hasWarning is 0.
        record->hasWarning = 0;
        record->text = nullptr;
        return BuildCode::kOk;
    }
    // The record only borrows the text, so it is moved into a member that outlives the queue
    // entry. The pointer holds until the next warning is fetched or the channel is gone.
    currentWarning_ = std::move(warnings_.front());
    warnings_.pop_front();
    record->hasWarning = 1;
    record->text = currentWarning_.c_str();
    return BuildCode::kOk;
}

}  // namespace nol::diff
