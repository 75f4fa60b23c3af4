// nolpatch: the command-line host of the pattern-set library.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "nolpatch/nolpatch.h"
#include "platform/console.h"
#include "platform/work_process.h"
#include "tools/nolpatch/command_line.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/console.h"
#include "tools/nolpatch/exit_status.h"

namespace {

using namespace nolcli;
namespace platform = nol::platform;

// "help build" and "build --help" both end at the usage of build: the first looks its operand up,
// the second already has the command in line.command. An unknown operand throws, and main turns
// that into a usage error.
int ShowHelp(const CommandLine &line) {
    const CommandSpec *topic = line.command;
    if (topic != nullptr && std::string(topic->name) == "help" && !line.operands.empty()) {
        topic = FindCommand(line.operands[0]);
        if (topic == nullptr)
            throw UsageError("unknown command '" + line.operands[0] + "'", nullptr);
    } else if (topic != nullptr && std::string(topic->name) == "help") {
        // A bare "help" asks for no topic, so UsageText gets the same null as for a line without a
        // command.
        topic = nullptr;
    }
    std::fputs(UsageText(topic).c_str(), stdout);
    return 0;
}

// The commands that make working files, a destination or an output: they run in a supervised
// worker, so that whatever ends them, nothing they made is left behind.
bool MakesFiles(const std::string &name) {
    // A command missing from this list runs directly in the calling process, so a new one that
    // writes files has to be added here as well as in Run.
    return name == "build" || name == "apply" || name == "hash" || name == "pack" ||
           name == "unpack" || name == "keygen" || name == "publish" || name == "update" ||
           name == "verify";
}

// Needs a non-null line.command; Dispatch has sorted out the lines without one before it calls
// this.
int Run(const CommandLine &line) {
    Console console(line.verbosity, StderrIsTerminal());
    const std::string name = line.command->name;
    // The channel commands write their own failure documents.
    if (line.json && name != "keygen" && name != "publish" && name != "update" &&
        name != "verify") {
        console.SetJsonDocument(name);
    }
    if (name == "build") return RunBuild(line, console);
    if (name == "apply") return RunApply(line, console);
    if (name == "hash") return RunHash(line, console);
    if (name == "list") return RunList(line, console);
    if (name == "check-engine") return RunCheckEngine(line, console);
    if (name == "version") return RunVersion(line, console);
    if (name == "pack") return RunPack(line, console);
    if (name == "keygen") return RunKeygen(line, console);
    if (name == "publish") return RunPublish(line, console);
    if (name == "update") return RunUpdate(line, console);
    if (name == "verify") return RunVerify(line, console);
    // Any name not matched above lands here, so a new command without its own line would run as
    // unpack.
    return RunUnpack(line, console);
}

// Standard output is flushed before the exit status is final: a full disk or a closed pipe is a
// failure too.
int Finish(int status) {
    // ferror also catches a write that failed earlier, when the last flush has nothing left to
    // report. A status of 0 then becomes ERR_DISK_ACCESS, while a failure the command already
    // returned keeps its own code.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "nolpatch: cannot write standard output\n");
        return status != 0 ? status : ERR_DISK_ACCESS;
    }
    return status;
}

int Dispatch(const CommandLine &line) {
    if (line.version) {
        Console console(line.verbosity, false);
        return Finish(RunVersion(line, console));
    }
    // The null test has to precede the comparison with "help", which reads the command's name.
    if (line.help || line.command == nullptr || std::string(line.command->name) == "help") {
        return Finish(ShowHelp(line));
    }
    if (!MakesFiles(line.command->name)) return Finish(Run(line));
    // Both processes come back from this call, and inWorker tells them apart: the worker goes on
    // to run the command and flush its output, the other one just passes on how the worker ended.
    const platform::SupervisedEnd end = platform::RunSupervised();
    if (!end.inWorker) {
        if (end.signal != platform::StopSignal::kNone) platform::EndBy(end.signal, end.status);
        return end.status;
    }
    return Finish(Run(line));
}

}  // namespace

int main(int argc, char **argv) {
    platform::PrepareConsole();
    try {
        // Parsing stands inside the try, so a UsageError from it and one from ShowHelp take the
        // same way out. std::bad_alloc derives from std::exception and therefore has to be caught
        // before it.
        return Dispatch(ParseCommandLine(platform::ProgramArguments(argc, argv)));
    } catch (const UsageError &error) {
        std::fputs(UsageErrorText(error).c_str(), stderr);
        return kExitUsage;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "nolpatch: %s\n", FailureLine("nolpatch", ERR_OUT_OF_MEMORY).c_str());
        return ERR_OUT_OF_MEMORY;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "nolpatch: %s\n", error.what());
        return ERR_GENERIC;
    }
}
