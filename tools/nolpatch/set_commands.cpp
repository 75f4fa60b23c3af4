// build, apply and hash: the three library operations on pattern sets.
#include <cstdio>
#include <cstring>
#include <system_error>

#include "nolpatch/nolpatch.h"
#include "tools/nolpatch/call_setup.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/host_reporter.h"
#include "tools/nolpatch/interrupt.h"

namespace nolcli {
namespace {

constexpr const char *kBuildInterrupted = "interrupted; cancelling the build...";
constexpr const char *kApplyInterrupted =
    "an apply cannot be stopped halfway; it finishes shortly (Ctrl-C again aborts at once)";
constexpr const char *kHashInterrupted =
    "interrupted; stopping after the current set (Ctrl-C again aborts at once)";

// The steps of the library's apply and hash, by the lines that start them.
const std::vector<HostReporter::Step> kApplySteps = {
    {"Preparing old pattern files...", "reading old files"},
    {"Joining old pattern files...", "joining"},
    {"Start applying patch file...", "applying"},
    {"Splitting new pattern files...", "splitting"},
    {"Preparing new pattern files...", "writing new files"},
};
const std::vector<HostReporter::Step> kHashSteps = {
    {"Preparing pattern files...", "reading files"},
    {"Joining pattern files...", "digesting"},
};

// The destination folder of an apply, made when it does not exist yet (its parent must), and
// removed again if the apply fails and leaves it empty.
class DestinationFolder {
  public:
    ~DestinationFolder() {
        if (created_ && !keep_) {
            std::error_code ec;
            fs::remove(path_, ec);  // only when empty, which a failed apply leaves it
        }
    }
    bool Prepare(const std::string &path, Console &console) {
        path_ = path;
        std::error_code ec;
        if (fs::exists(path_, ec)) {
            if (fs::is_directory(path_, ec)) return true;
            console.Diagnostic("error: the destination " + path + " is not a folder");
            return false;
        }
        if (!fs::create_directory(path_, ec)) {
            console.Diagnostic("error: cannot create the destination folder " + path + ": " +
                               ec.message());
            return false;
        }
        created_ = true;
        return true;
    }
    void Keep() { keep_ = true; }

  private:
    fs::path path_;
    bool created_ = false;
    bool keep_ = false;
};

std::string Hex(const char *bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

}  // namespace

int RunBuild(const CommandLine &line, Console &console) {
    const auto oldSet = LibraryPath(line.operands[0], console);
    const auto newSet = LibraryPath(line.operands[1], console);
    const auto engine = EngineFolder(line, nullptr, console);
    WorkingFolder temp;
    if (!oldSet || !newSet || !engine || !temp.Prepare(line, console)) {
        return ReportFailure(console, "build", ERR_BAD_PARAMETERS);
    }
    // The library writes a file of its own name; the tool has it write beside DIFF and renames
    // it into place only after a complete build, so a failed or cancelled build leaves an
    // existing DIFF as it was.
    AtomicOutput output;
    std::string error;
    if (!output.Create(line.operands[2], &error)) {
        console.Diagnostic("error: " + error);
        return ReportFailure(console, "build", ERR_BAD_PARAMETERS);
    }
    const auto diff = LibraryPath(output.temporaryPath().string(), console);
    if (!diff) return ReportFailure(console, "build", ERR_BAD_PARAMETERS);

    const NolPbParams_t params = {
        oldSet->c_str(), newSet->c_str(), diff->c_str(), temp.path().c_str(),
        engine->c_str(), nullptr,         nullptr};
    HostReporter reporter(console, "build", HostReporter::Progress::kPercent, {}, true);
    int32_t code;
    {
        InterruptScope interrupt(kBuildInterrupted, console.drawsProgress());
        code = NolPatchBuild(&params, line.buildSwitches, &HostReporter::Callback, &reporter, 0, 0);
    }
    reporter.Finish(code);
    if (code == ERR_SUCCESS && !output.Commit(&error)) {
        console.Diagnostic("error: " + error);
        code = ERR_DISK_ACCESS;
    }
    if (code != ERR_SUCCESS) return ReportFailure(console, "build", code);
    // The library hands the engine "<name>." for a name without an extension; outside Windows
    // no file has that name, so such a difference file cannot be applied there.
    const std::string name = fs::path(line.operands[2]).filename().string();
    if (name.find('.') == std::string::npos) {
        console.Diagnostic("warning: " + line.operands[2] +
                           " has no extension: outside Windows the library cannot apply it; rename "
                           "it to a name with an extension (e.g. " +
                           name + ".diff)");
    }
    return 0;
}

int RunApply(const CommandLine &line, Console &console) {
    const auto src = LibraryPath(line.operands[0], console);
    const auto diff = LibraryPath(line.operands[1], console);
    const auto dst = LibraryPath(line.operands[2], console);
    const auto engine = EngineFolder(line, nullptr, console);
    WorkingFolder temp;
    if (!src || !diff || !dst || !engine || !temp.Prepare(line, console)) {
        return ReportFailure(console, "apply", ERR_BAD_PARAMETERS);
    }
    DestinationFolder destination;
    if (!destination.Prepare(line.operands[2], console)) {
        return ReportFailure(console, "apply", ERR_BAD_PARAMETERS);
    }
    const NolPaParams_t params = {src->c_str(),    diff->c_str(), dst->c_str(), temp.path().c_str(),
                                  engine->c_str(), nullptr,       nullptr};
    HostReporter reporter(console, "apply", HostReporter::Progress::kSteps, kApplySteps, false);
    int32_t code;
    {
        InterruptScope interrupt(kApplyInterrupted, console.drawsProgress());
        code = NolPatchApply(&params, 0, &HostReporter::Callback, &reporter, 0, 0);
    }
    reporter.Finish(code);
    if (code != ERR_SUCCESS) {
        ReportFailure(console, "apply", code);
        if (code == ERR_SOURCE_MISMATCH) {
            console.Diagnostic("hint: the files in " + line.operands[0] +
                               " are not the old set the difference file was built from ('nolpatch "
                               "list " +
                               line.operands[1] + "' names its files)");
        }
        return code;
    }
    destination.Keep();
    return 0;
}

int RunHash(const CommandLine &line, Console &console) {
    WorkingFolder temp;
    if (!temp.Prepare(line, console)) return ReportFailure(console, "hash", ERR_BAD_PARAMETERS);
    int status = 0;
    InterruptScope interrupt(kHashInterrupted, console.drawsProgress());
    for (const std::string &set : line.operands) {
        if (Interrupted()) return ReportFailure(console, "hash", ERR_USER_CANCEL);
        const auto system = LibraryPath(set, console);
        if (!system) {
            status = ReportFailure(console, "hash", ERR_BAD_PARAMETERS);
            continue;
        }
        // 16 digest bytes and the NUL always fit.
        char digest[17] = {};
        HostReporter reporter(console, "hash", HostReporter::Progress::kSteps, kHashSteps, false);
        const int32_t code = NolGetHash(system->c_str(), temp.path().c_str(), digest,
                                        static_cast<int32_t>(sizeof digest),
                                        &HostReporter::Callback, &reporter, 0, 0);
        reporter.Finish(code);
        if (code != ERR_SUCCESS) {
            status = ReportFailure(console, "hash of " + set, code);
            continue;
        }
        const size_t known = std::strlen(digest);
        std::printf("%s  %s\n", Hex(digest, known).c_str(), set.c_str());
        if (known < 16) {
            console.Diagnostic("note: the digest of " + set + " has a zero byte at position " +
                               std::to_string(known) + "; the library hands over only the " +
                               std::to_string(known) + " byte(s) before it, so " +
                               std::to_string(2 * known) + " hex digits are printed, not 32");
        }
    }
    return status;
}

}  // namespace nolcli
