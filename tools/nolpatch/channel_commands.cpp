// keygen, verify and update: the channel commands of a vendor's key holder, of a release engineer
// checking a difference file, and of a host following a channel.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "channel/digests.h"
#include "channel/fetch.h"
#include "channel/files.h"
#include "channel/reader.h"
#include "channel/signature.h"
#include "channel/state.h"
#include "interface/install_set.h"
#include "nolpatch/nolpatch.h"
#include "platform/utf.h"
#include "platform/work_process.h"
#include "tools/nolpatch/channel_support.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/host_reporter.h"
#include "tools/nolpatch/json.h"
#include "tools/nolpatch/text_codec.h"

namespace nolcli {
namespace {

namespace channel = nol::channel;
namespace platform = nol::platform;

// A failure of a channel command: the closing line (also under -q) and, with --json, the
// document that says the same.
int Fail(Console &console, const CommandLine &line, const std::string &what, int status,
         const std::string &cause, JsonObject json = {}) {
    // A library failure's text ends with its code already: "Source file not exist (4)".
    const std::string code = " (" + std::to_string(status) + ")";
    const bool coded = cause.size() >= code.size() &&
                       cause.compare(cause.size() - code.size(), code.size(), code) == 0;
    console.Line(what + " failed: " + cause + (coded ? "" : code));
    if (line.json) {
        std::printf("%s\n", json.Add("status", status).Add("error", cause).Text().c_str());
    }
    return status;
}

int Refuse(Console &console, const CommandLine &line, const std::string &what,
           const Refusal &refusal, JsonObject json = {}) {
    return Fail(console, line, what, refusal.code, refusal.cause, std::move(json));
}

// A folder made inside the private working folder.
std::optional<std::string> MakeFolderIn(const WorkingFolder &temp, const std::string &name) {
    const std::string path = Utf8Of(PathOf(temp.path()) / PathOf(name));
    std::error_code ec;
    if (!fs::create_directory(PathOf(path), ec)) return std::nullopt;
    return path;
}

// The default state file: beside SET, its name followed by ".nolpatch-state".
std::string DefaultStatePath(std::string set) {
    while (set.size() > 1 && (set.back() == '/' || set.back() == '\\')) set.pop_back();
    return set + ".nolpatch-state";
}

}  // namespace

// ---- keygen ----------------------------------------------------------------------------------

int RunKeygen(const CommandLine &line, Console &console) {
    const std::string &secretPath = line.operands[0], &publicPath = line.operands[1];
    for (const auto &[role, path] : {std::pair{"SECRET", secretPath}, {"PUBLIC", publicPath}}) {
        if (KindOf(path) != PathKind::kMissing) {
            return Refuse(console, line, "keygen",
                          {Named(role, path) + " exists already; keygen never writes over a key",
                           ERR_BAD_PARAMETERS});
        }
    }
    if (AbsolutePath(secretPath) == AbsolutePath(publicPath)) {
        return Refuse(console, line, "keygen",
                      {"SECRET and PUBLIC name the same file", ERR_BAD_PARAMETERS});
    }
    auto secret = channel::GenerateSecretKey();
    if (!secret) {
        return Refuse(console, line, "keygen",
                      {"the system gives no random numbers for a key", ERR_GENERIC});
    }
    const channel::PublicKey publicKey = channel::PublicKeyOf(*secret);
    std::string secretText = channel::FormatSecretKey(*secret);
    const std::string publicText = channel::FormatPublicKey(publicKey);
    std::string error;
    const bool secretWritten = channel::CreateWhole(
        secretPath, {reinterpret_cast<const uint8_t *>(secretText.data()), secretText.size()},
        platform::FileContent::kPrivate, &error);
    channel::WipeMemory(secretText.data(), secretText.size());
    if (!secretWritten) {
        return Refuse(console, line, "keygen", {"SECRET: " + error, ERR_DISK_ACCESS});
    }
    if (!channel::CreateWhole(
            publicPath, {reinterpret_cast<const uint8_t *>(publicText.data()), publicText.size()},
            platform::FileContent::kShared, &error)) {
        // Half a key pair is of no use: the secret key goes again.
        platform::DeleteFile(platform::Utf8ToUtf16Lenient(secretPath).c_str());
        return Refuse(console, line, "keygen", {"PUBLIC: " + error, ERR_DISK_ACCESS});
    }
    const std::string id = channel::KeyIdText(publicKey.id);
    if (line.json) {
        std::printf("%s\n", JsonObject()
                                .Add("secret", secretPath)
                                .Add("public", publicPath)
                                .Add("key_id", id)
                                .Text()
                                .c_str());
    }
    console.Diagnostic("wrote key " + id + ": the secret key " + secretPath +
                       " (readable by its owner only; keep it off the web server and back it "
                       "up) and the public key " +
                       publicPath + " (give it to the hosts)");
    return 0;
}

// ---- verify ----------------------------------------------------------------------------------

int RunVerify(const CommandLine &line, Console &console) {
    const std::string &oldArg = line.operands[0], &diffArg = line.operands[1];
    const std::string &newArg = line.operands[2];
    JsonObject json;
    json.Add("old", oldArg).Add("diff", diffArg).Add("new", newArg);
    SetListing oldSet, newSet;
    auto refusal = InspectSet("OLD", oldArg, &oldSet);
    if (!refusal) refusal = InspectSet("NEW", newArg, &newSet);
    if (!refusal && !oldSet.folder) {
        refusal = Refusal{Named("OLD", oldArg) + " is a file; verify needs the folder of the set",
                          ERR_BAD_PARAMETERS};
    }
    if (!refusal) refusal = CheckDifferenceFile("DIFF", diffArg);
    std::string engine;
    if (!refusal) refusal = EngineFolder(line, nullptr, &engine);
    WorkingFolder temp;
    if (!refusal) refusal = temp.Prepare(line, {&oldSet, &newSet});
    std::optional<std::string> result;
    if (!refusal && !(result = MakeFolderIn(temp, "result"))) {
        refusal = Refusal{"cannot make a folder in the private working folder", ERR_DISK_ACCESS};
    }
    if (refusal) return Refuse(console, line, "verify", *refusal, std::move(json));

    const LibraryDigest expected = DigestThroughLibrary(newArg, temp, console);
    if (expected.code != ERR_SUCCESS) {
        return Fail(console, line, "verify", expected.code, "NEW: " + expected.failure,
                    std::move(json));
    }
    std::string failure;
    const int32_t code = ApplyThroughLibrary(oldArg, diffArg, *result, engine, temp, false, console,
                                             "verify", &failure);
    if (code != ERR_SUCCESS) return Fail(console, line, "verify", code, failure, std::move(json));
    const LibraryDigest got = DigestThroughLibrary(*result, temp, console);
    if (got.code != ERR_SUCCESS) {
        return Fail(console, line, "verify", got.code, "the result: " + got.failure,
                    std::move(json));
    }
    json.Add("new_digest", expected.hex).Add("result_digest", got.hex);
    if (got.hex != expected.hex) {
        return Fail(console, line, "verify", kExitCheckFailed,
                    Named("DIFF", diffArg) + " turns OLD into release " + got.hex +
                        ", not into NEW's release " + expected.hex,
                    std::move(json));
    }
    if (line.json) std::printf("%s\n", json.Add("ok", true).Text().c_str());
    console.Diagnostic(Named("DIFF", diffArg) + " turns OLD into NEW (release " + got.hex + ")");
    return 0;
}

// ---- update ----------------------------------------------------------------------------------

namespace {

struct UpdateRun {
    const CommandLine &line;
    Console &console;
    const std::string &set;
    std::string engine;
    WorkingFolder temp;
    JsonObject json;

    // The one line that says what the run did, on standard output (the --json document instead;
    // nothing under -q).
    void Say(const std::string &text) {
        if (line.json) {
            std::printf("%s\n", json.Text().c_str());
        } else if (console.verbosity() != Verbosity::kQuiet) {
            std::printf("%s\n", text.c_str());
        }
    }

    int Failed(int status, const std::string &cause) {
        return Fail(console, line, "update", status, cause, std::move(json));
    }

    bool FinishInterrupted(int *status, std::string *cause) {
        std::string failure;
        const int32_t code = FinishThroughLibrary(set, temp, console, &failure);
        if (code == ERR_SUCCESS) return true;
        *status = code;
        *cause = "SET: " + failure;
        return false;
    }

    // The set's digest; a set folder with no pattern file yet (a host's first update) has none.
    std::optional<std::string> Digest(int *status, std::string *cause) {
        SetListing listing;
        if (auto refusal = InspectSet("SET", set, &listing)) {
            if (listing.folder && listing.names.empty() && KindOf(set) == PathKind::kFolder) {
                return std::string();
            }
            *status = refusal->code;
            *cause = refusal->cause;
            return std::nullopt;
        }
        const LibraryDigest digest = DigestThroughLibrary(set, temp, console);
        if (digest.code != ERR_SUCCESS) {
            *status = digest.code;
            *cause = "SET: " + digest.failure;
            return std::nullopt;
        }
        return digest.hex;
    }

    int CheckResult(const channel::ChannelIndex &index, const std::string &how,
                    const std::string &from) {
        int status = 0;
        std::string cause;
        const auto now = Digest(&status, &cause);
        if (!now) return Failed(status, cause);
        if (*now != index.latest.digest) {
            return Failed(kExitCheckFailed, how + " made SET release " + *now +
                                                ", not the channel's latest release " +
                                                index.latest.digest);
        }
        json.Add("action", how == "the difference file" ? "updated" : "installed");
        Say("updated " + set + " from " + (from.empty() ? "no release" : "release " + from) +
            " to release " + index.latest.digest + " (serial " + std::to_string(index.serial) +
            ", " + how + ")");
        return 0;
    }

    int ByDifference(channel::Fetcher &fetcher, const channel::ChannelIndex &index,
                     const channel::UpdateEntry &update, const std::string &from) {
        const auto folder = MakeFolderIn(temp, "fetched");
        if (!folder) return Failed(ERR_DISK_ACCESS, "cannot make a folder for the fetched file");
        const std::string diff = Utf8Of(PathOf(*folder) / PathOf("update.diff"));
        channel::ReadFailure failure;
        if (!channel::FetchVerifiedFile(fetcher, update.path, update.size, update.sha256, diff,
                                        &failure)) {
            return Failed(ExitStatusOf(failure), failure.detail);
        }
        json.Add("via", "difference").Add("bytes", update.size);
        std::string cause;
        const int32_t code =
            ApplyThroughLibrary(set, diff, set, engine, temp, true, console, "update", &cause);
        if (code != ERR_SUCCESS) {
            // Another update of SET may have finished first (its old files are gone, or are
            // new ones now): then SET is the latest release already.
            int status = 0;
            std::string again;
            const auto now = Digest(&status, &again);
            if (now && *now == index.latest.digest) return UpToDate(index);
        }
        if (code != ERR_SUCCESS) return Failed(code, cause);
        return CheckResult(index, "the difference file", from);
    }

    int Whole(channel::Fetcher &fetcher, const channel::ChannelIndex &index,
              const std::string &from) {
        const channel::WholeRelease &whole = *index.whole;
        const auto folder = MakeFolderIn(temp, "release");
        if (!folder) return Failed(ERR_DISK_ACCESS, "cannot make a folder for the fetched files");
        uint64_t bytes = 0;
        for (const channel::ReleaseFile &file : whole.files) {
            channel::ReadFailure failure;
            const std::string path = whole.path + "/" + file.name;
            const std::string target = Utf8Of(PathOf(*folder) / PathOf(file.name));
            if (!channel::FetchVerifiedFile(fetcher, path, file.size, file.sha256, target,
                                            &failure)) {
                return Failed(ExitStatusOf(failure), failure.detail);
            }
            bytes += file.size;
        }
        json.Add("via", "whole").Add("bytes", bytes);
        String source, destination;
        auto refusal = LibraryPath("SET", set, &destination);
        if (!refusal) refusal = LibraryPath("--temp", *folder, &source);
        if (refusal) return Failed(refusal->code, refusal->cause);
        HostReporter reporter(console, "install", HostReporter::Progress::kSteps, {}, false);
        const int32_t code =
            nol::InstallSetWith(source.c_str(), destination.c_str(), temp.libraryPath().c_str(),
                                &HostReporter::Callback, &reporter);
        reporter.Finish(code);
        if (code != ERR_SUCCESS) {
            return Failed(code, FailureLine("", code, reporter.Cause()).substr(9));
        }
        return CheckResult(index, "the whole release", from);
    }

    int UpToDate(const channel::ChannelIndex &index) {
        json.Add("action", "up to date");
        Say(set + " is up to date (release " + index.latest.digest + ")");
        return 0;
    }

    int Run() {
        const std::string &channelArg = line.operands[1];
        json.Add("set", set).Add("channel", channelArg);
        channel::PublicKey key;
        std::optional<Refusal> refusal = ReadPublicKeyFile(*line.key, &key);
        if (!refusal) {
            refusal = CheckExistingFolder(
                "SET", set, Named("SET", set) + " is a file; update needs the folder of the set");
        }
        if (!refusal) refusal = EngineFolder(line, nullptr, &engine);
        SetListing setListing{"SET", set, true, {}};
        if (!refusal) refusal = temp.Prepare(line, {&setListing});
        const std::string statePath = line.state ? *line.state : DefaultStatePath(set);
        std::string error;
        const auto state = refusal ? std::nullopt : channel::ReadHostState(statePath, &error);
        if (!refusal && !state) refusal = Refusal{error, ERR_BAD_PARAMETERS};
        if (refusal) return Failed(refusal->code, refusal->cause);

        // An update a kill interrupted is finished (or undone) first, and what a staging cut
        // short left is removed: the digest is then of one release, whole, and a set that is up
        // to date keeps no leftovers.
        int status = 0;
        std::string cause;
        if (!FinishInterrupted(&status, &cause)) return Failed(status, cause);
        const auto digest = Digest(&status, &cause);
        if (!digest) return Failed(status, cause);
        json.Add("from", *digest);

        channel::FetchOptions options;
        options.readTimeoutMs = line.timeoutSeconds * 1000;
        options.connectTimeoutMs = std::min(options.connectTimeoutMs, options.readTimeoutMs);
        options.retries = line.retries;
        options.progressBar = console.drawsProgress();
        options.progress = [this](const std::string &name, uint64_t received, uint64_t total) {
            if (total > 0) {
                console.Progress("fetch", static_cast<double>(received) / total, name);
            }
        };
        channel::Fetcher fetcher(channelArg, options);
        channel::ReadFailure failure;
        const auto verified = channel::ReadVerifiedIndex(fetcher, key, *state, Now(), &failure);
        console.ClearProgress();
        if (!verified) return Failed(ExitStatusOf(failure), failure.detail);
        const channel::ChannelIndex &index = verified->index;
        json.Add("name", index.channel)
            .Add("serial", index.serial)
            .Add("release", index.latest.digest);
        // The serial is remembered before anything is fetched: a replay of an older index is
        // refused from now on, whatever becomes of this update.
        const auto seen = state->serials.find(index.channel);
        if (!line.checkOnly && (seen == state->serials.end() || seen->second < index.serial)) {
            channel::HostState next = *state;
            next.serials[index.channel] = index.serial;
            if (!channel::WriteHostState(statePath, next, &error)) {
                return Failed(ERR_DISK_ACCESS, "--state: " + error);
            }
        }
        const channel::Choice choice = channel::ChooseUpdate(index, *digest);
        const std::string shown = digest->empty() ? "(no release)" : "release " + *digest;
        if (choice.kind == channel::ChoiceKind::kUpToDate) return UpToDate(index);
        if (choice.kind == channel::ChoiceKind::kNone) {
            return Failed(kExitNoPath, "the channel has no update for " + set + " (" + shown +
                                           "): it offers " + channel::OffersText(index));
        }
        if (line.checkOnly) {
            const bool byDifference = choice.kind == channel::ChoiceKind::kDifference;
            json.Add("action", "available").Add("via", byDifference ? "difference" : "whole");
            Say("an update is available for " + set + ": " + shown + " -> release " +
                index.latest.digest + " (" +
                (byDifference ? "a difference file of " + Grouped(choice.update->size) + " bytes"
                              : std::string("the whole release")) +
                ")");
            return kExitUpdateAvailable;
        }
        if (choice.kind == channel::ChoiceKind::kDifference) {
            return ByDifference(fetcher, index, *choice.update, *digest);
        }
        return Whole(fetcher, index, *digest);
    }
};

}  // namespace

int RunUpdate(const CommandLine &line, Console &console) {
    UpdateRun run{line, console, line.operands[0], {}, {}, {}};
    return run.Run();
}

}  // namespace nolcli
