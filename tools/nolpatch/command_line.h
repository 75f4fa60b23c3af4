// The command line of the tool: a subcommand, its operands and the options, checked against
// what each subcommand takes. Usage errors end the tool with status 64 and a usage text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/nolpatch/console.h"

namespace nolcli {

// Options a subcommand may take (besides -v, -q and --help, which all take).
enum OptionBits : unsigned {
    kOptEngine = 1u << 0,
    kOptTemp = 1u << 1,
    kOptBuildSwitches = 1u << 2,
};

struct CommandSpec {
    const char *name;
    const char *operands;  // as shown in the usage line
    size_t minOperands;
    size_t maxOperands;  // SIZE_MAX: any number
    unsigned options;
    const char *summary;  // one line for the tool's help
    const char *details;  // the rest of the command's help
};

// The subcommands, in the order the help lists them.
const std::vector<CommandSpec> &Commands();
const CommandSpec *FindCommand(const std::string &name);

struct CommandLine {
    const CommandSpec *command = nullptr;  // null: no subcommand (only --help or --version)
    std::vector<std::string> operands;
    Verbosity verbosity = Verbosity::kNormal;
    std::optional<std::string> engine;
    std::optional<std::string> temp;
    int buildSwitches = 0;
    bool help = false;
    bool version = false;
};

class UsageError : public std::runtime_error {
  public:
    UsageError(const std::string &message, const CommandSpec *command)
        : std::runtime_error(message), command_(command) {}
    const CommandSpec *command() const { return command_; }

  private:
    const CommandSpec *command_;
};

// Parses argv; options may stand before or after the subcommand, "--" ends them.
// Throws UsageError.
CommandLine ParseCommandLine(int argc, char **argv);

// The tool's help, or a subcommand's (command non-null).
std::string UsageText(const CommandSpec *command);

}  // namespace nolcli
