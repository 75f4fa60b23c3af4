#include "tools/nolpatch/call_setup.h"

#include "nolpatch/nolpatch.h"
#include "platform/tool_files.h"

namespace nolcli {
namespace {

constexpr const char *kJoinedOldName = "~ro_old.ptn";

}  // namespace

std::optional<Refusal> LibraryPath(const std::string &role, const std::string &path, Utf16 *out) {
    std::optional<Utf16> wide = Utf8ToUtf16(path);
    if (!wide) {
        return Refusal{role + " '" + ValidUtf8(path) + "': not valid UTF-8", ERR_BAD_PARAMETERS};
    }
    *out = std::move(*wide);
    return std::nullopt;
}

std::optional<Refusal> EngineFolder(const CommandLine &line, const std::string *operand,
                                    std::string *folder) {
    if (line.engine) {
        *folder = *line.engine;
        return std::nullopt;
    }
    if (operand != nullptr) {
        *folder = *operand;
        return std::nullopt;
    }
    std::vector<std::string> looked;
    *folder = DefaultEngineFolder(&looked);
    if (!folder->empty()) return std::nullopt;
    std::string places;
    for (const auto &place : looked) {
        if (!places.empty()) places += ", ";
        places += place;
    }
    return Refusal{
        "no difference engine found (looked in: " + places + "); name its folder with --engine DIR",
        ERR_BAD_PARAMETERS};
}

std::optional<Refusal> WorkingFolder::Prepare(const CommandLine &line,
                                              const std::vector<const SetListing *> &sets) {
    if (line.temp) {
        given_ = true;
        path_ = *line.temp;
        if (auto refusal = CheckExistingFolder("--temp", path_, "")) return refusal;
        if (auto refusal = CheckTempAgainst(path_, sets)) return refusal;
        joinedOldExisted_ = KindOf(Utf8Of(PathOf(path_) / kJoinedOldName)) != PathKind::kMissing;
    } else {
        std::string error;
        if (!own_.Create("", "nolpatch-", &error)) return Refusal{error, ERR_DISK_ACCESS};
        path_ = own_.path();
    }
    return LibraryPath("--temp", path_, &wide_);
}

void WorkingFolder::RemoveJoinedOldSet(Console &console) const {
    if (!given_) return;
    const std::string joined = Utf8Of(PathOf(path_) / kJoinedOldName);
    if (KindOf(joined) == PathKind::kMissing) return;
    if (!joinedOldExisted_ && nol::platform::RemoveTree(joined)) {
        if (console.verbosity() == Verbosity::kVerbose) {
            console.Line("removed '" + joined + "', the decrypted old set the library leaves");
        }
        return;
    }
    console.Diagnostic("warning: '" + joined +
                       "' holds the old set's decrypted content; remove it when it is no "
                       "longer needed");
}

}  // namespace nolcli
