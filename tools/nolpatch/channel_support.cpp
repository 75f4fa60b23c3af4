#include "tools/nolpatch/channel_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "channel/digests.h"
#include "channel/files.h"
#include "interface/apply_options.h"
#include "interface/finish_update.h"
#include "nolpatch/nolpatch.h"
#include "platform/work_process.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/host_reporter.h"

namespace nolcli {
namespace {

namespace channel = nol::channel;
namespace platform = nol::platform;

constexpr const char *kFinishing =
    "interrupted while the new set is written: the update finishes shortly (Ctrl-C again stops it "
    "at once; the library then completes or undoes the change at its next call on the set)";

std::string FailureText(int32_t code, const std::optional<std::string> &cause) {
    return FailureLine("", code, cause).substr(std::strlen(" failed: "));
}

std::optional<std::string> KeyFileText(const std::string &path, std::string *text,
                                       std::string *error) {
    auto bytes = channel::ReadSmallFile(path, 4096, error);
    if (!bytes) return *error;
    text->assign(bytes->begin(), bytes->end());
    channel::WipeMemory(bytes->data(), bytes->size());  // a secret key's bytes linger nowhere
    return std::nullopt;
}

}  // namespace

int32_t FinishThroughLibrary(const std::string &set, const WorkingFolder &temp, Console &console,
                             std::string *failure) {
    String wide;
    if (auto refusal = LibraryPath("SET", set, &wide)) {
        *failure = refusal->cause + " (" + std::to_string(refusal->code) + ")";
        return refusal->code;
    }
    HostReporter reporter(console, "update", HostReporter::Progress::kSteps, {}, false);
    const int32_t code = nol::FinishInterruptedUpdate(wide.c_str(), temp.libraryPath().c_str(),
                                                      &HostReporter::Callback, &reporter);
    reporter.Finish(code);
    if (code != ERR_SUCCESS) *failure = FailureText(code, reporter.Cause());
    return code;
}

LibraryDigest DigestThroughLibrary(const std::string &set, const WorkingFolder &temp,
                                   Console &console) {
    LibraryDigest result;
    String wide;
    if (auto refusal = LibraryPath("SET", set, &wide)) {
        result.code = refusal->code;
        result.failure = refusal->cause + " (" + std::to_string(refusal->code) + ")";
        return result;
    }
    char digest[17] = {};  // 16 digest bytes and the NUL always fit
    HostReporter reporter(console, "hash", HostReporter::Progress::kSteps, kHashSteps, false);
    result.code =
        NolGetHash(wide.c_str(), temp.libraryPath().c_str(), digest,
                   static_cast<int32_t>(sizeof digest), &HostReporter::Callback, &reporter, 0, 0);
    reporter.Finish(result.code);
    if (result.code != ERR_SUCCESS) {
        result.failure = FailureText(result.code, reporter.Cause());
        return result;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(digest);
    result.hex = channel::HexOf({bytes, std::strlen(digest)});
    return result;
}

int32_t ApplyThroughLibrary(const std::string &src, const std::string &diff, const std::string &dst,
                            const std::string &engine, const WorkingFolder &temp,
                            bool removeDropped, Console &console, const std::string &label,
                            std::string *failure) {
    String srcWide, diffWide, dstWide, engineWide;
    std::optional<Refusal> refusal = LibraryPath("SRC", src, &srcWide);
    if (!refusal) refusal = LibraryPath("DIFF", diff, &diffWide);
    if (!refusal) refusal = LibraryPath("DST", dst, &dstWide);
    if (!refusal) refusal = LibraryPath("--engine", engine, &engineWide);
    if (refusal) {
        *failure = refusal->cause + " (" + std::to_string(refusal->code) + ")";
        return refusal->code;
    }
    const NolPaParams_t params = {
        srcWide.c_str(),    diffWide.c_str(), dstWide.c_str(), temp.libraryPath().c_str(),
        engineWide.c_str(), nullptr,          nullptr};
    HostReporter reporter(console, label, HostReporter::Progress::kSteps, kApplySteps, false,
                          {diff, engine});
    // Until the library writes into the set a Ctrl-C ends the work at once; from then on the
    // commit finishes, so that the set is never left half-written for long.
    reporter.FinishFromLine("Preparing new pattern files...", kFinishing);
    nol::ApplyOptions options;
    options.removeDropped = removeDropped;
    const int32_t code =
        nol::PatchApplyWith(&params, 0, &HostReporter::Callback, &reporter, options);
    platform::SetInterruptMode(platform::InterruptMode::kAbort, "");
    reporter.Finish(code);
    if (code != ERR_SUCCESS) *failure = FailureText(code, reporter.Cause());
    return code;
}

std::optional<Refusal> ReadPublicKeyFile(const std::string &path, channel::PublicKey *key) {
    std::string text, error;
    if (auto failure = KeyFileText(path, &text, &error)) {
        return Refusal{"--key " + *failure, ERR_BAD_PARAMETERS};
    }
    const auto parsed = channel::ParsePublicKey(text, &error);
    if (!parsed) return Refusal{"--key '" + path + "': " + error, ERR_BAD_PARAMETERS};
    *key = *parsed;
    return std::nullopt;
}

std::optional<Refusal> ReadSecretKeyFile(const std::string &path, channel::SecretKey *key) {
    std::string text, error;
    if (auto failure = KeyFileText(path, &text, &error)) {
        return Refusal{"--key " + *failure, ERR_BAD_PARAMETERS};
    }
    auto parsed = channel::ParseSecretKey(text, &error);
    channel::WipeMemory(text.data(), text.size());
    if (!parsed) return Refusal{"--key '" + path + "': " + error, ERR_BAD_PARAMETERS};
    *key = *parsed;
    return std::nullopt;
}

namespace {

int ExitStatusOf(channel::FetchStatus status) {
    switch (status) {
        case channel::FetchStatus::kOk:
            return 0;
        case channel::FetchStatus::kNotFound:
            return kExitNotFound;
        case channel::FetchStatus::kHttpError:
            return kExitHttpError;
        case channel::FetchStatus::kNetwork:
            return kExitFetchFailed;
        case channel::FetchStatus::kTimeout:
            return kExitTimeout;
        case channel::FetchStatus::kTooLarge:
            return kExitTooLarge;
        case channel::FetchStatus::kWriteFailed:
            return ERR_DISK_ACCESS;
        case channel::FetchStatus::kBadLocation:
            return ERR_BAD_PARAMETERS;
    }
    return kExitFetchFailed;
}

}  // namespace

int ExitStatusOf(const channel::ReadFailure &failure) {
    switch (failure.problem) {
        case channel::ReadProblem::kNone:
            return 0;
        case channel::ReadProblem::kFetch:
            return ExitStatusOf(failure.fetch);
        case channel::ReadProblem::kSignature:
            return kExitBadSignature;
        case channel::ReadProblem::kInvalid:
            return kExitBadIndex;
        case channel::ReadProblem::kRollback:
            return kExitRollback;
        case channel::ReadProblem::kExpired:
            return kExitExpired;
        case channel::ReadProblem::kMismatch:
            return kExitFileMismatch;
    }
    return ERR_GENERIC;
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ShortDigest(const std::string &digest) {
    if (digest.empty()) return "(empty)";
    return digest.size() > 12 ? digest.substr(0, 12) + "..." : digest;
}

}  // namespace nolcli
