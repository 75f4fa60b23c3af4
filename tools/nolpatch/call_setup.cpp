#include "tools/nolpatch/call_setup.h"

#include "nolpatch/nolpatch.h"
#include "platform/tool_files.h"

namespace nolcli {
namespace {

constexpr const char *kPrivatePrefix = "nolpatch-";

}  // namespace

std::optional<Refusal> LibraryPath(const std::string &role, const std::string &path, String *out) {
    std::optional<String> wide = Utf8ToUtf16(path);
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
    std::string parent;  // empty: the system's folder for temporary files
    if (line.temp) {
        parent = *line.temp;
        if (auto refusal = CheckExistingFolder("--temp", parent, "")) return refusal;
        if (auto refusal = CheckTempAgainst(parent, sets)) return refusal;
    }
    // Also inside a folder of the user's the working files go to a private folder of their own:
    // it is removed with everything the library left in it (the decrypted old set, ~ro_old.ptn,
    // among them), and by the supervising process if the tool is killed.
    // The private folders that killed runs left there go first: they hold decrypted content.
    nol::platform::RemoveDeadPrivateFolders(parent, kPrivatePrefix);
    std::string error;
    if (!own_.Create(parent, kPrivatePrefix, &error) || !mark_.Place(own_.path(), &error)) {
        return Refusal{error, ERR_DISK_ACCESS};
    }
    return LibraryPath("--temp", own_.path(), &wide_);
}

}  // namespace nolcli
