// list, check-engine and version: what a support engineer asks about a difference file, an
// engine folder and the build at hand.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/library_module.h"
#include "nolpatch/nolpatch.h"
#include "tools/nolpatch/call_setup.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/diff_listing.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/host_reporter.h"
#include "tools/nolpatch/json.h"
#include "tools/nolpatch/key_identity.h"

namespace nolcli {
namespace {

// What an apply reads of the entry name; a longer list was cut when it was stored.
constexpr size_t kEntryNameChars = 259;

// The apply side alone: patchw64.dll loads and has its entry point, through the library's own
// engine loading. A host that only applies ships nothing else.
bool ApplySideLoads(const std::string &folder, Console &console) {
    // Loads the library and then looks up its entry point, reporting the first step that fails.
    // The path is built separately for the messages and for telling a missing file from one that
    // does not load.
    const std::string absolute = AbsolutePath(folder);
    const std::string path = Utf8Of(PathOf(absolute) / rtpatch::kApplyLibraryName);
    const nol::platform::LibraryModule module = nol::LoadEngineLibrary(
        nol::platform::Utf8ToUtf16Lenient(absolute).c_str(), rtpatch::kApplyLibraryName);
    if (!module) {
        console.Diagnostic("error: '" + path + "' " +
                           (KindOf(path) == PathKind::kFile ? "cannot be loaded" : "not found"));
        return false;
    }
    if (nol::ResolveApplyEntryPoint(module) == nullptr) {
        console.Diagnostic("error: '" + path + "' lacks the entry point RTPatchApply32W");
        return false;
    }
    return true;
}

}  // namespace

int RunList(const CommandLine &line, Console &console) {
    const std::string &diffArg = line.operands[0];
    String diff;
    std::string engine;
    // The braced list is built before the loop starts, so all three checks run and fill `diff` and
    // `engine`; the loop then reports the first refusal in this order.
    for (const auto &refusal :
         {CheckDifferenceFile("DIFF", diffArg), LibraryPath("DIFF", diffArg, &diff),
          EngineFolder(line, nullptr, &engine)}) {
        if (refusal) return ReportRefusal(console, "list", *refusal);
    }
    HostReporter reporter(console, "list", HostReporter::Progress::kSteps, {}, false,
                          {diffArg, engine});
    std::vector<std::string> names;
    const int32_t code = ListOldFiles(engine, diff, reporter, &names);
    // The reporter is closed before the outcome is printed; on failure it still supplies the cause
    // for the message.
    reporter.Finish(code);
    if (code != ERR_SUCCESS) return ReportFailure(console, "list", code, reporter.Cause());
    size_t joined = 0;
    // The extra 1 per name counts a separator. ASCII names of 128 and 129 characters add up to 129
    // + 130 = 259 and still pass; one character more brings the warning.
    for (const auto &name : names) joined += name.size() + 1;
    if (joined > kEntryNameChars) {
        // Only a warning: the names are still printed and the status stays 0. It goes to standard
        // error, apart from the list on standard output.
        console.Diagnostic("warning: the names of the old files fill the " +
                           std::to_string(kEntryNameChars) +
                           " characters a difference file holds; the last may be cut");
    }
    if (line.json) {
        std::printf("%s\n",
                    JsonObject().Add("diff", diffArg).Add("old_files", names).Text().c_str());
        return 0;
    }
    for (const auto &name : names) std::printf("%s\n", name.c_str());
    return 0;
}

int RunCheckEngine(const CommandLine &line, Console &console) {
    // A null operand tells EngineFolder that no folder was given on the command line.
    const std::string *operand = line.operands.empty() ? nullptr : &line.operands[0];
    std::string engine;
    String wide;
    // The order matters: list elements are evaluated left to right, and LibraryPath reads the
    // `engine` that EngineFolder has just filled in.
    for (const auto &refusal :
         {EngineFolder(line, operand, &engine), LibraryPath("DIR", engine, &wide)}) {
        if (refusal) return ReportRefusal(console, "check-engine", *refusal);
    }
    bool runnable;
    if (line.applyOnly) {
        runnable = ApplySideLoads(engine, console);
    } else {
        // The first of the two names is empty because no difference file is involved, unlike in
        // RunList.
        HostReporter reporter(console, "check-engine", HostReporter::Progress::kSteps, {}, false,
                              {"", engine});
        // The library call answers only yes or no, so a "no" is passed to the reporter as
        // ERR_GENERIC.
        runnable = NolIsLibRunnable(wide.c_str(), &HostReporter::Callback, &reporter) != 0;
        reporter.Finish(runnable ? ERR_SUCCESS : ERR_GENERIC);
    }
    const char *side =
        line.applyOnly ? "the apply side of the difference engine" : "the difference engine";
    // With --json the object is printed for either outcome, with `runnable` telling them apart.
    // Without it, standard output gets a line only on success.
    if (line.json) {
        std::printf("%s\n", JsonObject()
                                .Add("engine", engine)
                                .Add("apply_only", line.applyOnly)
                                .Add("runnable", runnable)
                                .Text()
                                .c_str());
    } else if (runnable) {
        std::printf("%s can run from %s\n", side, engine.c_str());
    }
    if (!runnable) {
        // Uses Line and not Diagnostic, so this closing failure line appears even under -q.
        console.Line("check-engine: " + std::string(side) + " cannot run from " + engine + " (1)");
        return ERR_GENERIC;
    }
    return 0;
}

int RunVersion(const CommandLine &line, Console &) {
    // The JSON form carries `development_key` for both values, whereas the plain text mentions a
    // development key only when there is one.
    if (line.json) {
        std::printf("%s\n", JsonObject()
                                .Add("version", NolGetVersion())
                                .Add("key_fingerprint", kKeyFingerprint)
                                .Add("development_key", kDevelopmentKey)
                                .Text()
                                .c_str());
        return 0;
    }
    std::printf("%s\nkey material: SHA-256 %s%s\n", NolGetVersion(), kKeyFingerprint,
                kDevelopmentKey ? " (the public development key: it protects nothing)" : "");
    return 0;
}

}  // namespace nolcli
