// list, check-engine and version: what a support engineer asks about a difference file and an
// engine folder.
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "diffengine/rtpatch.h"
#include "engine/rtpatch_adapter.h"
#include "nolpatch/nolpatch.h"
#include "platform/platform.h"
#include "tools/nolpatch/call_setup.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/host_reporter.h"

namespace nolcli {
namespace {

namespace platform = nol::platform;

// The longest entry name an apply reads from a difference file; the rest is cut.
constexpr size_t kEntryNameBytes = 259;

// The engine's message function takes no user data; the listing runs once per process.
std::string g_entryName;
bool g_entryNameSeen = false;

const char *ListingMessage(uint32_t id, const char *text) {
    if (id == rtpatch::kMessageEntryName) {
        g_entryName = text != nullptr ? text : "";
        g_entryNameSeen = true;
        return "";
    }
    if (id == rtpatch::kMessageCodePage) return "ANSI";
    if (id == rtpatch::kMessageQuery13) return nullptr;
    return "";
}

class Module {
  public:
    explicit Module(const Utf16 &path) : handle_(platform::LoadLibrary(path.c_str())) {}
    ~Module() {
        if (handle_ != nullptr) platform::FreeLibrary(handle_);
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    platform::ModuleHandle get() const { return handle_; }

  private:
    platform::ModuleHandle handle_;
};

// The difference file's path as the library hands it to the engine: absolute, with an
// extension (a bare name gets a "." appended).
std::optional<Utf16> EnginePathOf(const Utf16 &diff) {
    NolChar full[1024] = {};
    const uint32_t length = platform::GetFullPathName(diff.c_str(), 1024, full);
    if (length == 0 || length >= 1024) return std::nullopt;
    Utf16 path(full, length);
    const size_t name = path.find_last_of(u"\\/");
    const size_t dot = path.find_last_of(u'.');
    if (dot == Utf16::npos || (name != Utf16::npos && dot < name)) path += u'.';
    return path;
}

}  // namespace

int RunList(const CommandLine &line, Console &console) {
    const std::string &diffArg = line.operands[0];
    const auto diff = LibraryPath(diffArg, console);
    const auto engine = EngineFolder(line, nullptr, console);
    if (!diff || !engine) return ReportFailure(console, "list", ERR_BAD_PARAMETERS);
    std::error_code ec;
    if (!fs::is_regular_file(diffArg, ec) || fs::file_size(diffArg, ec) == 0) {
        console.Diagnostic("error: " + diffArg + " is missing, not a file or empty");
        return ReportFailure(console, "list", ERR_DIFF_NOT_EXIST);
    }
    const auto enginePath = EnginePathOf(*diff);
    if (!enginePath) {
        console.Diagnostic("error: the path " + diffArg + " is too long");
        return ReportFailure(console, "list", ERR_BAD_PARAMETERS);
    }

    Module module(*engine + u"/patchw64.dll");
    auto *apply = module.get() == nullptr
                      ? nullptr
                      : reinterpret_cast<rtpatch::Apply32WFn>(
                            platform::GetProcAddress(module.get(), "RTPatchApply32W"));
    if (apply == nullptr) {
        console.Diagnostic("error: cannot load RTPatchApply32W from patchw64.dll in " +
                           Utf16ToUtf8(*engine));
        return ReportFailure(console, "list", ERR_GENERIC);
    }
    const Utf16 commandLine = u" -NoPathSearch -NOALLOWSPLIT -j -i \"" + *enginePath + u"\"";
    if (console.verbosity() == Verbosity::kVerbose) {
        console.Line("RTPatchApply32W: cmd: " + Utf16ToUtf8(commandLine));
    }
    int32_t rc = -1;
    const bool returned =
        platform::Guarded([&] { rc = apply(commandLine.c_str(), &ListingMessage, 0); });
    if (!returned) {
        console.Diagnostic("error: the difference engine failed while reading " + diffArg);
        return ReportFailure(console, "list", ERR_GENERIC);
    }
    if (rc != 0) {
        console.Diagnostic("error: the difference engine returned " + std::to_string(rc) + " for " +
                           diffArg);
        return ReportFailure(console, "list", nol::ApplyResultCode(rc));
    }
    if (!g_entryNameSeen || g_entryName.empty()) {
        console.Diagnostic("error: " + diffArg + " names no old files");
        return ReportFailure(console, "list", ERR_DIFF_NOT_VALID);
    }
    if (g_entryName.size() > kEntryNameBytes) {
        console.Diagnostic("warning: the list of old files is " +
                           std::to_string(g_entryName.size()) +
                           " bytes long; an apply reads only its first " +
                           std::to_string(kEntryNameBytes) + " bytes and will not find every file");
    }
    // Names are joined by ';' in the order of the joined old file; a trailing ';' adds none.
    const std::string names = Cp1252ToUtf8(g_entryName);
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find(';', start);
        if (end == std::string::npos) end = names.size();
        std::printf("%s\n", names.substr(start, end - start).c_str());
        start = end + 1;
    }
    return 0;
}

int RunCheckEngine(const CommandLine &line, Console &console) {
    if (line.engine && !line.operands.empty()) {
        throw UsageError("give the engine folder either as DIR or with --engine", line.command);
    }
    const std::string *operand = line.operands.empty() ? nullptr : &line.operands[0];
    const auto engine = EngineFolder(line, operand, console);
    if (!engine) return ReportFailure(console, "check-engine", ERR_GENERIC);
    HostReporter reporter(console, "check-engine", HostReporter::Progress::kSteps, {}, false);
    const bool runnable =
        NolIsLibRunnable(engine->c_str(), &HostReporter::Callback, &reporter) != 0;
    reporter.Finish(runnable ? ERR_SUCCESS : ERR_GENERIC);
    const std::string folder = Utf16ToUtf8(*engine);
    if (!runnable) {
        console.Line("check-engine: the difference engine cannot run from " + folder + " (1)");
        return ERR_GENERIC;
    }
    std::printf("the difference engine can run from %s\n", folder.c_str());
    return 0;
}

int RunVersion(const CommandLine &, Console &) {
    std::printf("%s\n", NolGetVersion());
    return 0;
}

}  // namespace nolcli
