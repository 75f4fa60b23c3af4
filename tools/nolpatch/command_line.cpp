#include "tools/nolpatch/command_line.h"

#include <cstdint>
#include <cstring>

namespace nolcli {
namespace {

constexpr const char *kEngineHelp =
    "  --engine DIR   folder holding pbld64.dll and patchw64.dll (default: the folder\n"
    "                 installed with nolpatch, <prefix>/lib/nolpatch/engine)\n";
constexpr const char *kTempHelp =
    "  --temp DIR     folder for working files (default: a new private folder under\n"
    "                 $TMPDIR or /tmp, removed afterwards)\n";
constexpr const char *kSwitchesHelp =
    "  --option N     the build switches, 0..3: bit 0 turns switch A off, bit 1 switch B;\n"
    "                 0 (default) builds the smallest difference file, 3 the fastest\n";
constexpr const char *kCommonHelp =
    "  -v, --verbose  show every diagnostic line of the library\n"
    "  -q, --quiet    show no diagnostic lines and no progress bar\n"
    "  -h, --help     show this text\n";

constexpr const char *kExitHelp =
    "Exit status: 0 on success; the library's result code 1..12 on failure (the message\n"
    "is printed on standard error); 64 for a usage error.\n";

const std::vector<CommandSpec> kCommands = {
    {"build", "OLD NEW DIFF", 3, 3, kOptEngine | kOptTemp | kOptBuildSwitches,
     "build the difference file DIFF that turns set OLD into set NEW",
     "Builds one difference file that turns the pattern set OLD into the set NEW. A set is a\n"
     "folder of encrypted pattern files or one such file. DIFF is replaced only when the\n"
     "build succeeds. On a terminal a progress bar shows the percentage; Ctrl-C cancels\n"
     "the build cleanly (exit status 3).\n"},
    {"apply", "SRC DIFF DST", 3, 3, kOptEngine | kOptTemp,
     "apply DIFF to the set in folder SRC, writing the new set into folder DST",
     "Applies the difference file DIFF to the old pattern set in the folder SRC and writes\n"
     "the new set, encrypted, into the folder DST (created if missing; it may be SRC).\n"
     "Only the files DIFF was built from are read. On failure DST is left as it was.\n"},
    {"hash", "SET...", 1, SIZE_MAX, kOptTemp, "print the digest of each set's decrypted content",
     "Prints, for each SET, \"<digest>  <SET>\": the MD5 digest of the set's decrypted\n"
     "content in hexadecimal, independent of the order of the files and of the ASCII case\n"
     "of their names. The library hands the digest over as a NUL-terminated byte string,\n"
     "so it ends at the first zero byte of the digest: the tool then prints the bytes\n"
     "before it (fewer than 32 hex digits) and says so on standard error.\n"},
    {"list", "DIFF", 1, 1, kOptEngine, "print the names of the old files DIFF was built from",
     "Prints the names of the old pattern files the difference file DIFF was built from,\n"
     "one per line, as the difference engine reads them from DIFF.\n"},
    {"check-engine", "[DIR]", 0, 1, kOptEngine,
     "tell whether the difference engine can run from DIR",
     "Tells whether the difference engine can run on this machine from the folder DIR\n"
     "(default: the engine folder installed with nolpatch). Exit status 0 when it can,\n"
     "1 when it cannot; the library's lines say why.\n"},
    {"version", "", 0, 0, 0, "print the library's version", "Prints the library's version text.\n"},
    {"pack", "PLAIN ENCRYPTED", 2, 2, 0, "encrypt one plain file into an encrypted pattern file",
     "Encrypts the plain file PLAIN into the encrypted pattern file ENCRYPTED, as the\n"
     "library writes pattern files. PLAIN must not be empty. ENCRYPTED appears complete\n"
     "or not at all.\n"},
    {"unpack", "ENCRYPTED PLAIN", 2, 2, 0, "decrypt one encrypted pattern file into PLAIN",
     "Decrypts the encrypted pattern file ENCRYPTED into the plain file PLAIN. PLAIN\n"
     "appears complete or not at all.\n"},
    {"help", "[COMMAND]", 0, 1, 0, "show this text, or the help of COMMAND",
     "Shows the tool's help, or the help of COMMAND.\n"},
};

// Reads the value of an option given as "--name VALUE" or "--name=VALUE".
bool TakeValue(const std::string &arg, const char *name, int argc, char **argv, int *i,
               std::string *value, const CommandSpec *command) {
    const size_t length = std::strlen(name);
    if (arg.compare(0, length, name) != 0) return false;
    if (arg.size() == length) {
        if (*i + 1 >= argc) throw UsageError(std::string(name) + " needs a value", command);
        *value = argv[++*i];
        return true;
    }
    if (arg[length] != '=') return false;
    *value = arg.substr(length + 1);
    return true;
}

int ParseSwitches(const std::string &value, const CommandSpec *command) {
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '3') return value[0] - '0';
    throw UsageError("--option takes 0, 1, 2 or 3, not '" + value + "'", command);
}

void CheckAgainstCommand(const CommandLine &line, unsigned given) {
    const CommandSpec *command = line.command;
    const unsigned refused = given & ~command->options;
    if (refused & kOptEngine)
        throw UsageError("--engine does not apply to " + std::string(command->name), command);
    if (refused & kOptTemp)
        throw UsageError("--temp does not apply to " + std::string(command->name), command);
    if (refused & kOptBuildSwitches) throw UsageError("--option applies to build only", command);
    if (line.help) return;
    const size_t count = line.operands.size();
    if (count < command->minOperands) {
        throw UsageError(std::string(command->name) + ": missing operand", command);
    }
    if (count > command->maxOperands) {
        throw UsageError(std::string(command->name) + ": too many operands", command);
    }
    for (const auto &operand : line.operands) {
        if (operand.empty()) throw UsageError("an empty operand names no file", command);
    }
}

}  // namespace

const std::vector<CommandSpec> &Commands() {
    return kCommands;
}

const CommandSpec *FindCommand(const std::string &name) {
    for (const auto &command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

CommandLine ParseCommandLine(int argc, char **argv) {
    CommandLine line;
    unsigned given = 0;
    bool verbose = false, quiet = false, operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (operandsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            if (line.command == nullptr) {
                line.command = FindCommand(arg);
                if (line.command == nullptr)
                    throw UsageError("unknown command '" + arg + "'", nullptr);
            } else {
                line.operands.push_back(arg);
            }
        } else if (arg == "--") {
            operandsOnly = true;
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else if (arg == "-q" || arg == "--quiet") {
            quiet = true;
        } else if (arg == "-h" || arg == "--help") {
            line.help = true;
        } else if (arg == "--version") {
            line.version = true;
        } else if (TakeValue(arg, "--engine", argc, argv, &i, &value, line.command)) {
            if (value.empty()) throw UsageError("--engine needs a folder", line.command);
            line.engine = value;
            given |= kOptEngine;
        } else if (TakeValue(arg, "--temp", argc, argv, &i, &value, line.command)) {
            if (value.empty()) throw UsageError("--temp needs a folder", line.command);
            line.temp = value;
            given |= kOptTemp;
        } else if (TakeValue(arg, "--option", argc, argv, &i, &value, line.command)) {
            line.buildSwitches = ParseSwitches(value, line.command);
            given |= kOptBuildSwitches;
        } else {
            throw UsageError("unknown option '" + arg + "'", line.command);
        }
    }
    if (verbose && quiet) throw UsageError("-v and -q exclude each other", line.command);
    line.verbosity = verbose ? Verbosity::kVerbose : quiet ? Verbosity::kQuiet : Verbosity::kNormal;
    if (line.command == nullptr) {
        if (!line.help && !line.version) throw UsageError("no command given", nullptr);
        if (given != 0) throw UsageError("options need a command", nullptr);
        return line;
    }
    CheckAgainstCommand(line, given);
    return line;
}

std::string UsageText(const CommandSpec *command) {
    std::string text;
    if (command == nullptr) {
        text =
            "Usage: nolpatch [-v|-q] COMMAND [OPTIONS] ARGS...\n"
            "Builds and applies difference files between releases of encrypted anti-spam\n"
            "pattern sets. A set is a folder of encrypted pattern files or one such file.\n"
            "\nCommands:\n";
        for (const auto &c : kCommands) {
            std::string head = std::string(c.name) + (*c.operands ? " " : "") + c.operands;
            if (head.size() < 24)
                head.resize(24, ' ');
            else
                head += "  ";
            text += "  " + head + c.summary + "\n";
        }
        text += "\nOptions:\n";
        text += kEngineHelp;
        text += kTempHelp;
        text += kSwitchesHelp;
        text += kCommonHelp;
        text += "  --version      print the library's version\n\n";
        text += kExitHelp;
        text += "Run 'nolpatch COMMAND --help' for the details of a command.\n";
        return text;
    }
    text = "Usage: nolpatch " + std::string(command->name);
    if (command->options != 0) text += " [OPTIONS]";
    if (*command->operands) text += std::string(" ") + command->operands;
    text += "\n";
    text += command->details;
    text += "\nOptions:\n";
    if (command->options & kOptEngine) text += kEngineHelp;
    if (command->options & kOptTemp) text += kTempHelp;
    if (command->options & kOptBuildSwitches) text += kSwitchesHelp;
    text += kCommonHelp;
    text += "\n";
    text += kExitHelp;
    return text;
}

}  // namespace nolcli
