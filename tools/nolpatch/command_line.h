// The command line of the tool: a subcommand, its operands and the options, checked against
// what each subcommand takes. Usage errors end the tool with status 64, the reason and a pointer
// to the help. The help texts here are also the source of the man page and the shell completion
// (doc_generator.cpp).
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
    kOptJson = 1u << 3,
    kOptCheck = 1u << 4,
    kOptRemoveDropped = 1u << 5,
    kOptApplyOnly = 1u << 6,
    // The channel commands' (channel_commands.cpp).
    kOptKey = 1u << 7,
    kOptKeep = 1u << 8,
    kOptFrom = 1u << 9,
    kOptFull = 1u << 10,
    kOptJobs = 1u << 11,
    kOptValid = 1u << 12,
    kOptCheckOnly = 1u << 13,  // update --check: a flag, unlike hash --check FILE
    kOptState = 1u << 14,
    kOptName = 1u << 15,
    kOptTimeout = 1u << 16,
    kOptRetries = 1u << 17,
    kOptIgnoreExtra = 1u << 18,
};

struct OptionSpec {
    unsigned bit;           // 0: taken by every command
    const char *name;       // "--engine"
    const char *shortName;  // "-v", or null
    const char *value;      // "DIR", or null for a flag
    const char *help;       // one paragraph
};

struct CommandSpec {
    const char *name;
    const char *operands;  // as shown in the usage line
    size_t minOperands;
    size_t maxOperands;  // SIZE_MAX: any number
    unsigned options;
    const char *summary;  // one line for the tool's help
    const char *details;  // the rest of the command's help: paragraphs, blank-line separated;
                          // a paragraph whose lines start with two blanks is kept as it stands
};

// The subcommands, in the order the help lists them.
const std::vector<CommandSpec> &Commands();
const CommandSpec *FindCommand(const std::string &name);
// Every option, in the order the help lists them.
const std::vector<OptionSpec> &Options();

// What the tool says about its exit status and its environment, for the help and the man page.
extern const char *const kExitStatusText;
// A vendor's build, a host's apply and a support engineer's check, as lines to run.
extern const char *const kExamplesText;
extern const char *const kToolDescription;

struct CommandLine {
    const CommandSpec *command = nullptr;  // null: no subcommand (only --help or --version)
    std::vector<std::string> operands;
    Verbosity verbosity = Verbosity::kNormal;
    std::optional<std::string> engine;
    std::optional<std::string> temp;
    std::optional<std::string> checkFile;  // hash --check FILE
    int buildSwitches = 0;
    bool json = false;
    bool removeDropped = false;
    bool ignoreExtra = false;  // hash: digest the pattern files, leave out what else is there
    bool applyOnly = false;
    // The channel commands.
    std::optional<std::string> key;    // --key FILE
    std::optional<std::string> state;  // update --state FILE
    std::optional<std::string> name;   // publish --name NAME
    std::vector<std::string> from;     // publish --from SET, each
    unsigned keep = 4;                 // publish --keep K
    unsigned jobs = 0;                 // publish --jobs N; 0: as the machine allows
    unsigned validDays = 7;            // publish --valid DAYS
    bool full = false;                 // publish --full
    bool checkOnly = false;            // update --check
    unsigned timeoutSeconds = 30;      // update --timeout SECONDS
    unsigned retries = 3;              // update --retries N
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

// Parses the arguments (the program name first); options may stand before or after the
// subcommand, "--" ends them, and the one-letter flags may be bundled ("-qv" is "-q -v").
// Throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string> &arguments);

// The tool's help, or a subcommand's (command non-null).
std::string UsageText(const CommandSpec *command);

// The two lines of a usage error: the reason, and where the help is.
std::string UsageErrorText(const UsageError &error);

// `text` wrapped at `width` columns, each line indented by `indent` blanks; paragraphs stay
// apart, and lines starting with two blanks are kept as they stand.
std::string Wrap(const std::string &text, size_t indent, size_t width);

}  // namespace nolcli
