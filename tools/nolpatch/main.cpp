// nolpatch: the command-line host of the pattern-set library.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "nolpatch/nolpatch.h"
#include "tools/nolpatch/command_line.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/console.h"
#include "tools/nolpatch/exit_status.h"

namespace {

using namespace nolcli;

int ShowHelp(const CommandLine &line) {
    const CommandSpec *topic = line.command;
    if (topic != nullptr && std::string(topic->name) == "help" && !line.operands.empty()) {
        topic = FindCommand(line.operands[0]);
        if (topic == nullptr)
            throw UsageError("unknown command '" + line.operands[0] + "'", nullptr);
    } else if (topic != nullptr && std::string(topic->name) == "help") {
        topic = nullptr;
    }
    std::fputs(UsageText(topic).c_str(), stdout);
    return 0;
}

int Dispatch(const CommandLine &line) {
    Console console(line.verbosity, StderrIsTerminal());
    if (line.version) return RunVersion(line, console);
    if (line.help || line.command == nullptr || std::string(line.command->name) == "help") {
        return ShowHelp(line);
    }
    const std::string name = line.command->name;
    if (name == "build") return RunBuild(line, console);
    if (name == "apply") return RunApply(line, console);
    if (name == "hash") return RunHash(line, console);
    if (name == "list") return RunList(line, console);
    if (name == "check-engine") return RunCheckEngine(line, console);
    if (name == "version") return RunVersion(line, console);
    if (name == "pack") return RunPack(line, console);
    return RunUnpack(line, console);
}

}  // namespace

int main(int argc, char **argv) {
    int status;
    try {
        status = Dispatch(ParseCommandLine(argc, argv));
    } catch (const UsageError &error) {
        std::fprintf(stderr, "nolpatch: %s\n\n%s", error.what(),
                     UsageText(error.command()).c_str());
        return kExitUsage;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "nolpatch: %s\n", FailureLine("nolpatch", ERR_OUT_OF_MEMORY).c_str());
        return ERR_OUT_OF_MEMORY;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "nolpatch: %s\n", error.what());
        return ERR_GENERIC;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "nolpatch: cannot write standard output\n");
        return status != 0 ? status : ERR_DISK_ACCESS;
    }
    return status;
}
