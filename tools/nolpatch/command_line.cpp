/*
 * Turns the tool's arguments into a checked CommandLine and lays out its help and usage-error
 * texts. Two tables, one of options and one of commands, are joined by option bits: a command's
 * mask says which options it takes. ParseCommandLine reads the arguments left to right, gathers
 * the bits of the options it met, and then holds them and the operands against the command's table
 * entry; bad input leaves as a UsageError that carries the command known so far. UsageText prints
 * from the same tables through Wrap, while the parser spells the option names out itself, so a new
 * option needs both a table entry and a branch in the parser.
 */
#include "tools/nolpatch/command_line.h"

#include <cstdint>
#include <cstring>
#include <sstream>

namespace nolcli {

// One paragraph without line breaks, because Wrap fills the lines by words when the general help
// is printed.
const char *const kToolDescription =
    "Builds and applies difference files between releases of encrypted anti-spam pattern sets. "
    "A set is a folder of encrypted pattern files or one such file. A file name in a set may hold "
    "the characters U+0020 to U+00FF except the nine \" * , / : < > ? | (and no ';'), and the "
    "names of each set joined by ';' must fit in 259 characters. Names are stored in the host's "
    "ANSI code page (Windows-1252 on Linux), so only ASCII names give the same digests and "
    "difference files on hosts with different code pages.";

// Wrap treats the text between blank lines as one paragraph and keeps a paragraph line by line
// only when it begins with two blanks. The commands depend on that: without the two leading
// blanks, or without the blank line before them, they would run together into filled prose.
const char *const kExamplesText =
    "A vendor packs two releases of a set (folders of plain files) and builds the update from "
    "the first to the second:\n\n"
    "  nolpatch pack plain/release-1 release-1\n"
    "  nolpatch pack plain/release-2 release-2\n"
    "  nolpatch build release-1 release-2 update.diff\n\n"
    "A host applies it to its set in place, the files the new release drops removed with it:\n\n"
    "  nolpatch apply --remove-dropped patterns update.diff patterns\n\n"
    "A support engineer checks which release a customer's folder holds (the two digests agree "
    "when it holds release-2; logs and notes in it are left out), which old files an update "
    "needs, and whether the engine can run:\n\n"
    "  nolpatch hash --ignore-extra patterns release-2\n"
    "  nolpatch list update.diff\n"
    "  nolpatch check-engine";

// Both forms of UsageText print this, the general help and the help of each command, so a status
// that changes anywhere in the tool has to change here as well.
const char *const kExitStatusText =
    "0 on success; the library's result code 1..12 on a failure (its message ends the closing "
    "line on standard error); 1 when check-engine finds the engine unusable or hash --check "
    "finds a digest that does not match; for the channel commands: 20 update --check found an "
    "update, 21 a channel file could not be fetched (no connection, it broke off, or TLS failed), "
    "22 the index's signature does not verify "
    "with the key, 23 the index is older than one seen before, 24 the index has expired, 25 the "
    "channel has no update for the set, 26 the signed index is not valid, 27 a fetched file is "
    "not the one the index names, 28 a difference file does not give the release it should "
    "(verify, publish, update), 29 a channel file is not on the server, 30 the server answered "
    "another error status, 31 the server sent nothing within --timeout, 32 a channel file is "
    "larger than the index or the limit allows; 64 for a usage error; 128 + N when signal N ended "
    "the run: 130 "
    "for Ctrl-C (SIGINT), 129 for SIGHUP, 143 for SIGTERM. A run ended so removes its private "
    "working folder and whatever it created, then ends by the same signal.";

namespace {

// Help prints the options in this order. The fields are the option's bit, long name, short name or
// null, name of its value or null for a flag, and help text. An entry with bit 0 fits every
// command: the parser does not record it and OptionsOf lists it each time. The name --check stands
// here twice with different bits, once with a FILE for hash and once as a flag for update, so code
// that must tell them apart has to go by the bit.
const std::vector<OptionSpec> kOptions = {
    {kOptEngine, "--engine", nullptr, "DIR",
     "the folder holding pbld64.dll and patchw64.dll (default: the folder installed with "
     "nolpatch, <libdir>/nolpatch/engine)."},
    {kOptTemp, "--temp", nullptr, "DIR",
     "the folder in which the tool makes the private folder for working files, which hold "
     "decrypted content (default: $TMPDIR or /tmp). The private folder is removed afterwards, "
     "however the run ends. DIR must not be a set folder."},
    {kOptBuildSwitches, "--option", nullptr, "N",
     "the build switches, 0..3: bit 0 turns switch A off, bit 1 switch B. 0 (the default) "
     "builds the smallest difference file, 3 the fastest. Measured on the demo set (4.9 MB of "
     "plain content): 0 gives 90,472 bytes; 1 91,579 bytes in about half the time; 2 94,974 "
     "bytes in about three quarters; 3 96,158 bytes (6% more) in about 40% of the time "
     "(0.28 s against 0.11 s). An apply takes the same time for all four."},
    {kOptRemoveDropped, "--remove-dropped", nullptr, nullptr,
     "remove from DST exactly the files of the old set that the new set does not hold, in the "
     "same commit as the new files are put in place (without it they stay, and the tool names "
     "them)."},
    {kOptCheck, "--check", nullptr, "FILE",
     "read the digest lines that hash writes from FILE, or standard input for '-', and tell "
     "for each set whether its digest still matches, as md5sum -c does."},
    {kOptIgnoreExtra, "--ignore-extra", nullptr, nullptr,
     "digest the encrypted pattern files of a set folder and leave out what else it holds "
     "(sub-folders, other files), naming each thing left out; without it such a folder is "
     "refused. For a customer's folder that also holds logs or backups: the digest is then the "
     "release's."},
    {kOptApplyOnly, "--apply-only", nullptr, nullptr,
     "check only patchw64.dll, all that a host that applies difference files needs."},
    {kOptKey, "--key", nullptr, "FILE",
     "publish: the secret key that signs the channel's index (minisign's format without a "
     "password, as keygen or minisign -G -W write it); update: the public key the index must be "
     "signed with."},
    {kOptKeep, "--keep", nullptr, "K",
     "publish: build difference files from the last K releases the channel keeps whole (default "
     "4, at most 64); older ones leave the channel."},
    {kOptFrom, "--from", nullptr, "SET",
     "publish: also build a difference file from the release in SET (one that hosts may still "
     "hold); may be given several times."},
    {kOptFull, "--full", nullptr, nullptr,
     "publish: name the latest release whole in the index, for hosts that hold a release no "
     "difference file starts from."},
    {kOptJobs, "--jobs", nullptr, "N",
     "publish: run at most N builds at once, each in a process of its own (default: as many as "
     "the processors and the free memory allow)."},
    {kOptValid, "--valid", nullptr, "DAYS",
     "publish: the index expires DAYS days after it is written (default 7, 1..366). Hosts refuse "
     "an expired index: publish more often than that."},
    {kOptName, "--name", nullptr, "NAME",
     "publish: the channel's name in its index (default: the name it has, else the channel "
     "folder's name)."},
    {kOptCheckOnly, "--check", nullptr, nullptr,
     "update: only tell whether the channel has an update for SET (exit status 20) or SET is up "
     "to date (0); nothing is fetched beyond the index, nothing is changed."},
    {kOptState, "--state", nullptr, "FILE",
     "update: the file that keeps the highest serial seen from each channel, so that an older "
     "index is refused (default: beside SET, its name followed by .nolpatch-state)."},
    {kOptTimeout, "--timeout", nullptr, "SECONDS",
     "update: give up on a channel server that sends nothing for SECONDS seconds (default 30, "
     "1..3600); connecting waits at most 10 seconds, or SECONDS when shorter."},
    {kOptRetries, "--retries", nullptr, "N",
     "update: fetch a channel file again up to N times after a broken connection, a timeout or "
     "a server error (5xx), waiting 0.5 s, then 1 s, 2 s and so on (default 3, 0..10); never "
     "after a 404 or another answer that asking again cannot change."},
    {kOptJson, "--json", nullptr, nullptr,
     "write the result to standard output as one JSON document instead of text."},
    {0, "--verbose", "-v", nullptr, "show every diagnostic line of the library."},
    {0, "--quiet", "-q", nullptr,
     "show no diagnostic lines, no summary and no progress bar; only the closing line of a "
     "failure."},
    {0, "--help", "-h", nullptr, "show this text."},
};

// The two numbers are the fewest and the most operands; SIZE_MAX leaves hash without an upper
// limit. The mask decides three things at once: which options CheckAgainstCommand lets through,
// which ones the command's help shows, and, through kOptKey, that --key must be given. Pointers to
// these entries are handed out, so the table must stay unchanged while the tool runs.
const std::vector<CommandSpec> kCommands = {
    {"build", "OLD NEW DIFF", 3, 3, kOptEngine | kOptTemp | kOptBuildSwitches | kOptJson,
     "build the difference file DIFF that turns set OLD into set NEW",
     "Builds one difference file that turns the pattern set OLD into the set NEW. DIFF is "
     "written only when the build succeeds: an existing DIFF is replaced as a whole (through a "
     "symbolic link, its target is), a FIFO or device is written into. DIFF must not be inside "
     "OLD or NEW. On a terminal a progress bar shows the percentage and the phase; Ctrl-C "
     "cancels the build cleanly. A summary line on standard error tells the size of DIFF and "
     "the numbers of files."},
    {"apply", "SRC DIFF DST", 3, 3, kOptEngine | kOptTemp | kOptRemoveDropped | kOptJson,
     "apply DIFF to the set in folder SRC, writing the new set into folder DST",
     "Applies the difference file DIFF to the old pattern set in the folder SRC and writes the "
     "new set, encrypted, into the folder DST (created if missing; it may be SRC). Only the "
     "files DIFF was built from are read. On failure DST is left as it was, and a DST the tool "
     "created is removed.\n\n"
     "Files of the old set that the new set drops stay in DST, so that DST then matches no "
     "release; the tool names each one, and --remove-dropped removes them.\n\n"
     "Run again after it has happened, the apply finds DST holding exactly the new release "
     "and exits 0 with 'nothing to do', touching nothing.\n\n"
     "Ctrl-C stops the apply at once while it works in its private folder; once it writes "
     "into DST it finishes (Ctrl-C again stops it at once: the library completes or undoes "
     "the change of DST at its next call on DST)."},
    {"hash", "SET...", 1, SIZE_MAX, kOptTemp | kOptCheck | kOptIgnoreExtra | kOptJson,
     "print the digest of each set's decrypted content",
     "Prints one line for each SET, its digest, two blanks and SET, as md5sum does (a name "
     "holding a backslash or a line break is escaped and its line starts with a backslash): "
     "the digest is the MD5 digest of the "
     "set's decrypted content in hexadecimal, independent of the order of the files and of the "
     "ASCII case of their names. Names enter it in the host's ANSI code page (Windows-1252 on "
     "Linux): a character the code page lacks as '?', and a name that is not ASCII differently "
     "on hosts with other code pages; the tool warns about both.\n\n"
     "The library hands the digest over as a NUL-terminated byte string, so it ends at the "
     "first zero byte of the digest: the tool then prints the bytes before it (fewer than 32 "
     "hex digits) and says so on standard error; --json marks it as \"complete\": false."},
    {"list", "DIFF", 1, 1, kOptEngine | kOptJson,
     "print the names of the old files DIFF was built from",
     "Prints the names of the old pattern files the difference file DIFF was built from, one "
     "per line, in the order the set was joined."},
    {"check-engine", "[DIR]", 0, 1, kOptEngine | kOptApplyOnly | kOptJson,
     "tell whether the difference engine can run from DIR",
     "Tells whether the difference engine can run on this machine from the folder DIR "
     "(default: the engine folder installed with nolpatch). Both pbld64.dll and patchw64.dll "
     "must load, unless --apply-only is given. Exit status 0 when it can, 1 when it cannot; "
     "the library's lines say why."},
    {"version", "", 0, 0, kOptJson,
     "print the library's version and which key material this build holds",
     "Prints the library's version text, then the SHA-256 fingerprint of the pattern key "
     "material this build was made with (a digest of it, never the key itself), and whether "
     "that is the public development key, which protects nothing."},
    {"pack", "PLAIN ENCRYPTED", 2, 2, 0,
     "encrypt a plain file (or every file of a folder) into pattern files",
     "Encrypts the plain file PLAIN into the encrypted pattern file ENCRYPTED, as the library "
     "writes pattern files. An empty PLAIN gives a pattern file with empty content. '-' stands "
     "for standard input or output. ENCRYPTED appears complete or not at all; an existing "
     "file is replaced as a whole (through a symbolic link, its target is), a FIFO or device "
     "is written into.\n\n"
     "When PLAIN is a folder, ENCRYPTED is a folder too (made when missing, and removed again "
     "when the run fails): every file of PLAIN is encrypted into a file of the same name there, "
     "each as above, which makes a release's set in one run. A sub-folder in PLAIN is refused "
     "before anything is written."},
    {"unpack", "ENCRYPTED PLAIN", 2, 2, 0,
     "decrypt a pattern file (or every file of a folder) into plain files",
     "Decrypts the encrypted pattern file ENCRYPTED into the plain file PLAIN (readable by its "
     "owner only, as it holds decrypted content). '-' stands for standard input or output. "
     "PLAIN appears complete or not at all, as for pack. When ENCRYPTED is a folder (a set), "
     "PLAIN is a folder too and receives every file of the set, as pack does it."},
    {"keygen", "SECRET PUBLIC", 2, 2, kOptJson,
     "write a new key pair for signing a channel's index",
     "Writes a new Ed25519 key pair in minisign's formats: the secret key into the new file "
     "SECRET (readable by its owner only, not protected by a password) and the public key, the "
     "two-line text that hosts pin with update --key, into the new file PUBLIC. Neither file may "
     "exist: a key is never overwritten. Keep SECRET off the web server, backed up where only "
     "the publishing account can read it."},
    {"publish", "CHANNEL NEWSET", 2, 2,
     kOptKey | kOptKeep | kOptFrom | kOptFull | kOptJobs | kOptValid | kOptName | kOptEngine |
         kOptTemp | kOptBuildSwitches | kOptJson,
     "add NEWSET to the channel folder CHANNEL as its latest release",
     "Makes NEWSET the latest release of the channel in the folder CHANNEL (created when "
     "missing): keeps NEWSET whole under CHANNEL/releases/, builds a difference file into it from "
     "each of the last K releases the channel keeps and from each --from SET, several at once, "
     "checks each by applying it into a private folder and comparing digests, then writes the "
     "index (serial one higher, expiring after --valid DAYS) under a fresh name, signs it with "
     "--key and renames the signature and the index into place: a host reading meanwhile sees "
     "the old index or the new one, each with all its files. Files only older indexes named are "
     "removed last. Publishing the latest release again renews the index (a new serial and "
     "expiry) without building anything. A table on standard error tells each difference "
     "file's size, its ratio to the release and the time its build took."},
    {"update", "SET CHANNEL", 2, 2,
     kOptKey | kOptCheckOnly | kOptState | kOptTimeout | kOptRetries | kOptEngine | kOptTemp |
         kOptJson,
     "bring the set in folder SET to the channel's latest release",
     "Follows the channel CHANNEL (a folder, a file:// URL, or an http:// or https:// URL of the "
     "channel's folder): finishes an interrupted update of SET, fetches the index and its "
     "signature and verifies them with the public key --key, refuses an index older than one "
     "seen before (--state) or expired, and digests SET. When SET is the latest release it says "
     "so and exits 0, touching nothing. Otherwise it fetches the one difference file from SET's "
     "release (never more bytes than the index gives, its SHA-256 checked before use), applies "
     "it in place with the old set's dropped files removed in the same commit, and checks that "
     "SET is now the latest release. When no difference file starts from SET's release, it "
     "installs the whole latest release if the channel has it (each file checked, the set "
     "replaced as a whole), or fails naming SET's digest and what the channel offers. Safe to "
     "run every few minutes; one line says what it did."},
    {"verify", "OLD DIFF NEW", 3, 3, kOptEngine | kOptTemp | kOptJson,
     "check that DIFF turns set OLD into set NEW",
     "Applies the difference file DIFF to the set OLD in a private folder and compares the "
     "result's digest with NEW's, the check publish makes of every file it builds. Exit status "
     "0 when they agree, 28 when they do not, the library's code when DIFF does not apply."},
    {"help", "[COMMAND]", 0, 1, 0, "show this text, or the help of COMMAND",
     "Shows the tool's help, or the help of COMMAND."},
};

// Reads the value of an option given as "--name VALUE" or "--name=VALUE".
bool TakeValue(const std::vector<std::string> &args, size_t *i, const char *name,
               std::string *value, const CommandSpec *command) {
    // This reference stays on the option itself even after the index moves on to its value below.
    const std::string &arg = args[*i];
    const size_t length = std::strlen(name);
    // An argument shorter than the name compares unequal here, so the index into it further down
    // stays within the text.
    if (arg.compare(0, length, name) != 0) return false;
    if (arg.size() == length) {
        // The next argument is taken as the value whatever it looks like: in "--engine --json" the
        // folder is "--json". Moving the caller's index past it keeps it from being read again as
        // an option or operand.
        if (*i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value", command);
        *value = args[++*i];
        return true;
    }
    // The name is only the beginning of a longer word, such as "--jobsx". Returning false lets the
    // caller try the other names and at last report an unknown option.
    if (arg[length] != '=') return false;
    *value = arg.substr(length + 1);
    // "--engine=" arrives here with an empty value and still counts as given; refusing an empty
    // value is left to the caller.
    return true;
}

// Reads a plain decimal number from low to high, both included. Signs, blanks and an empty value
// are refused; leading zeros are accepted, so "007" gives 7.
unsigned ParseCount(const std::string &value, const char *option, unsigned low, unsigned high,
                    const CommandSpec *command) {
    unsigned number = 0;
    // Six digits give at most 999999, so the sum below cannot overflow an unsigned of 32 bits. A
    // longer value is refused even if it is only padded with zeros.
    bool digits = !value.empty() && value.size() <= 6;
    for (const char c : value) {
        if (c < '0' || c > '9') digits = false;
        // Once a character has failed, nothing more is added. For "3x" the number stays 3, but the
        // cleared flag still has the value refused.
        if (digits) number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // The flag must be tested beside the range: where low is 0, as for --keep and --retries, a bad
    // value such as "x" leaves number at 0, which would pass the range alone. "--valid 400" fails
    // on the range, 400 being above 366.
    if (!digits || number < low || number > high) {
        throw UsageError(std::string(option) + " takes a number from " + std::to_string(low) +
                             " to " + std::to_string(high) + ", not '" + value + "'",
                         command);
    }
    return number;
}

// Takes exactly one character, so "00" or "03" is refused although its number would be in range.
int ParseSwitches(const std::string &value, const CommandSpec *command) {
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '3') return value[0] - '0';
    throw UsageError("--option takes 0, 1, 2 or 3, not '" + value + "'", command);
}

// Expects a bit that is not 0, since several entries share 0 and the first of them would be
// returned. A bit that has no entry in kOptions shows as "?".
std::string OptionName(unsigned bit) {
    for (const auto &option : kOptions) {
        if (option.bit == bit) return option.name;
    }
    return "?";
}

// Names the commands whose mask holds the bit, in table order, for the message about a misplaced
// option: the bit of --jobs gives "publish", that of --from likewise.
std::string CommandsTaking(unsigned bit) {
    std::string names;
    for (const auto &command : kCommands) {
        if (command.options & bit) {
            if (!names.empty()) names += ", ";
            names += std::string(command.name);
        }
    }
    return names;
}

// Runs after all arguments are read, because options may stand before the command and can only be
// judged once it is known. The order of the checks decides which message a line with several
// mistakes gets: misplaced options first, then the operands, then a missing key. The caller must
// have made sure that line.command is set.
void CheckAgainstCommand(const CommandLine &line, unsigned given) {
    const CommandSpec *command = line.command;
    // What was given but is not in the command's mask. For "list DIFF --temp DIR" the bit of
    // --temp remains, and the message names build, apply, hash, publish, update and verify as the
    // commands that take it.
    const unsigned refused = given & ~command->options;
    // Goes from the lowest bit up and reports the first one refused. The test for 0 ends the loop
    // when the shift pushes the highest bit out; without it, a refused highest bit would leave 0
    // <= refused true for good.
    for (unsigned bit = 1; bit != 0 && bit <= refused; bit <<= 1) {
        if (refused & bit) {
            throw UsageError(OptionName(bit) + " does not apply to " + command->name +
                                 " (only to " + CommandsTaking(bit) + ")",
                             command);
        }
    }
    // A request for help needs neither operands nor a key, so "publish --help" passes. It comes
    // after the check above, so an option the command does not take is still refused beside
    // --help.
    if (line.help) return;
    const size_t count = line.operands.size();
    // Only the mask of hash holds the bit of --check FILE, so the message can name hash. Returning
    // here waives the one operand hash otherwise needs.
    if (line.checkFile) {
        if (count > 0) throw UsageError("hash --check FILE takes no SET operands", command);
        return;
    }
    if (count < command->minOperands) {
        throw UsageError(std::string(command->name) + ": missing operand (" + command->name + " " +
                             command->operands + ")",
                         command);
    }
    if (count > command->maxOperands) {
        throw UsageError(std::string(command->name) + ": too many operands (" + command->name +
                             " " + command->operands + ")",
                         command);
    }
    // An empty operand typically comes from an unset shell variable in quotes. It was counted
    // above like any other, so it has to be refused by itself before a command uses it as a path.
    for (const auto &operand : line.operands) {
        if (operand.empty()) throw UsageError("an empty operand names no file", command);
    }
    // Being in the mask makes --key required, not just allowed; a command that should take it as a
    // choice would need another rule here.
    if ((command->options & kOptKey) && !line.key) {
        throw UsageError(std::string(command->name) + " needs --key FILE", command);
    }
    // Both forms name the same folder, and neither is given precedence over the other.
    if (line.engine && std::string(command->name) == "check-engine" && count > 0) {
        throw UsageError("give the engine folder either as DIR or with --engine", command);
    }
}

// One-letter flags, alone or bundled ("-qv").
void TakeFlags(const std::string &arg, CommandLine *line, bool *verbose, bool *quiet) {
    // Starts behind the dash. Each letter takes effect as it is read, and a combination such as
    // "-qv" sets both flags, which the caller refuses once all arguments are read.
    for (size_t k = 1; k < arg.size(); ++k) {
        switch (arg[k]) {
            case 'v':
                *verbose = true;
                break;
            case 'q':
                *quiet = true;
                break;
            case 'h':
                line->help = true;
                break;
            default:
                // A single letter is quoted as typed; from a bundle the bad letter is picked out,
                // so "-vx" gives "unknown option '-x' in '-vx'".
                throw UsageError(
                    arg.size() == 2 ? "unknown option '" + arg + "'"
                                    : "unknown option '-" + arg.substr(k, 1) + "' in '" + arg + "'",
                    line->command);
        }
    }
}

bool IsIndented(const std::string &paragraph) {
    // With 0 as the last position to look at, rfind can match only at the start of the text, which
    // makes this a test for a prefix without searching the rest.
    return paragraph.rfind("  ", 0) == 0;
}

}  // namespace

// The table is filled while the program starts up, so code that runs in the initialization of
// another source file's globals must not rely on it.
const std::vector<CommandSpec> &Commands() {
    return kCommands;
}

const std::vector<OptionSpec> &Options() {
    return kOptions;
}

// Needs the exact name: no abbreviations and no other case. The pointer leads into the command
// table, is not the caller's to free, and is null for an unknown name.
const CommandSpec *FindCommand(const std::string &name) {
    for (const auto &command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Expects the program's name in args[0] and skips it. Throws UsageError on the first mistake in
// argument order; mistakes that depend on the whole line are found after the loop. Where an option
// that holds a single value is given twice, the last value stays.
CommandLine ParseCommandLine(const std::vector<std::string> &args) {
    CommandLine line;
    // The bits of the options met so far, whatever their values. --help, --version, --verbose and
    // --quiet are not recorded, so the check against the command's mask never sees them.
    unsigned given = 0;
    bool verbose = false, quiet = false, operandsOnly = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        std::string value;
        // Operands are sorted out first. A lone "-" counts as one, as it stands for standard input
        // or output, and an empty argument must be caught before its first character is looked at.
        if (operandsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            // The first operand is the command, also after "--"; the ones that follow belong to
            // it. An empty first operand ends as an unknown command, a later empty one is refused
            // by CheckAgainstCommand.
            if (line.command == nullptr) {
                line.command = FindCommand(arg);
                if (line.command == nullptr)
                    throw UsageError("unknown command '" + arg + "'", nullptr);
            } else {
                line.operands.push_back(arg);
            }
        } else if (arg == "--") {
            // The "--" itself is dropped. From here on a name that begins with a dash is an
            // operand, the way to pass a file called "-x".
            operandsOnly = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--help") {
            line.help = true;
        } else if (arg == "--version") {
            line.version = true;
        } else if (arg == "--json") {
            line.json = true;
            given |= kOptJson;
        } else if (arg == "--remove-dropped") {
            line.removeDropped = true;
            given |= kOptRemoveDropped;
        } else if (arg == "--ignore-extra") {
            line.ignoreExtra = true;
            given |= kOptIgnoreExtra;
        } else if (arg == "--apply-only") {
            line.applyOnly = true;
            given |= kOptApplyOnly;
        } else if (arg == "--full") {
            line.full = true;
            given |= kOptFull;
        } else if (arg == "--check" && line.command != nullptr &&
                   std::string(line.command->name) == "update") {
            // The flag form of --check is recognized only when update has already been read.
            // Before the command, or with any other command, --check goes to the branch near the
            // end of the chain that takes a FILE. "update --check=FILE" goes there too, and is
            // then refused because the mask of update lacks that bit.
            line.checkOnly = true;
            given |= kOptCheckOnly;
        } else if (arg[1] != '-') {
            // A lone "-" went to the operands above, so there is at least one letter behind the
            // dash. From the next branch on, the argument begins with "--".
            TakeFlags(arg, &line, &verbose, &quiet);
        } else if (TakeValue(args, &i, "--engine", &value, line.command)) {
            // Reached for "--engine=" as well as for an empty separate argument. Without it an
            // empty path would count as a chosen folder instead of falling back to the default.
            if (value.empty()) throw UsageError("--engine needs a folder", line.command);
            line.engine = value;
            given |= kOptEngine;
        } else if (TakeValue(args, &i, "--temp", &value, line.command)) {
            if (value.empty()) throw UsageError("--temp needs a folder", line.command);
            line.temp = value;
            given |= kOptTemp;
        } else if (TakeValue(args, &i, "--option", &value, line.command)) {
            line.buildSwitches = ParseSwitches(value, line.command);
            given |= kOptBuildSwitches;
        } else if (TakeValue(args, &i, "--key", &value, line.command)) {
            if (value.empty()) throw UsageError("--key needs a file", line.command);
            line.key = value;
            given |= kOptKey;
        } else if (TakeValue(args, &i, "--state", &value, line.command)) {
            if (value.empty()) throw UsageError("--state needs a file", line.command);
            line.state = value;
            given |= kOptState;
        } else if (TakeValue(args, &i, "--name", &value, line.command)) {
            line.name = value;
            given |= kOptName;
        } else if (TakeValue(args, &i, "--from", &value, line.command)) {
            if (value.empty()) throw UsageError("--from needs a set", line.command);
            // The one option that collects its values: each --from adds a set, in the order given.
            line.from.push_back(value);
            given |= kOptFrom;
        } else if (TakeValue(args, &i, "--keep", &value, line.command)) {
            // 0 is within the range here, unlike for --jobs, --timeout and --valid, which start at
            // 1.
            line.keep = ParseCount(value, "--keep", 0, 64, line.command);
            given |= kOptKeep;
        } else if (TakeValue(args, &i, "--jobs", &value, line.command)) {
            line.jobs = ParseCount(value, "--jobs", 1, 256, line.command);
            given |= kOptJobs;
        } else if (TakeValue(args, &i, "--timeout", &value, line.command)) {
            line.timeoutSeconds = ParseCount(value, "--timeout", 1, 3600, line.command);
            given |= kOptTimeout;
        } else if (TakeValue(args, &i, "--retries", &value, line.command)) {
            line.retries = ParseCount(value, "--retries", 0, 10, line.command);
            given |= kOptRetries;
        } else if (TakeValue(args, &i, "--valid", &value, line.command)) {
            line.validDays = ParseCount(value, "--valid", 1, 366, line.command);
            given |= kOptValid;
        } else if (TakeValue(args, &i, "--check", &value, line.command)) {
            // '-' passes as a value and stands for standard input; only an empty one is refused.
            if (value.empty()) throw UsageError("--check needs a file (or '-')", line.command);
            line.checkFile = value;
            given |= kOptCheck;
        } else {
            // Also reached by a flag that was given a value, such as "--json=1": the flags above
            // are compared as whole words, and no branch with a value knows the name.
            throw UsageError("unknown option '" + arg + "'", line.command);
        }
    }
    // Tested after the loop so that it holds for each spelling and order: "-qv", "-v --quiet" or
    // the two flags on either side of the command.
    if (verbose && quiet) throw UsageError("-v and -q exclude each other", line.command);
    line.verbosity = verbose ? Verbosity::kVerbose : quiet ? Verbosity::kQuiet : Verbosity::kNormal;
    // Without a command only a request for help or the version is complete. Of the recorded
    // options, just --json may stand beside it, and only with --version: "--version --json"
    // passes, "--help --json" does not.
    if (line.command == nullptr) {
        if (!line.help && !line.version) throw UsageError("no command given", nullptr);
        if (given != 0 && !(line.version && given == kOptJson)) {
            throw UsageError("options need a command", nullptr);
        }
        return line;
    }
    CheckAgainstCommand(line, given);
    return line;
}

// Fills text into lines of at most width characters, the indent included, and ends each line with
// a line break. Blank lines separate paragraphs and come out as one blank line. Lengths are
// counted in bytes, which equals columns only for ASCII text. An empty text gives an empty result,
// without even the margin, which matters to callers that cut the margin off again.
std::string Wrap(const std::string &text, size_t indent, size_t width) {
    std::string out;
    const std::string margin(indent, ' ');
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find("\n\n", start);
        // The last paragraph has no blank line behind it and runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        const std::string paragraph = text.substr(start, end - start);
        // Each paragraph written before ends with a line break, so one more makes the blank line
        // between the two.
        if (!out.empty()) out += "\n";
        // Such a paragraph keeps its own line breaks and its two blanks behind the margin. Its
        // lines are not measured against width, so a long command stays whole and can be copied.
        if (IsIndented(paragraph)) {
            std::istringstream lines(paragraph);
            for (std::string l; std::getline(lines, l);) out += margin + l + "\n";
        } else {
            // Reading by words turns any run of blanks and single line breaks into one blank.
            std::istringstream words(paragraph);
            std::string current;
            for (std::string word; words >> word;) {
                // The 1 is the blank before the word. With an indent of 22, a width of 80 and 50
                // characters collected, a word of 7 still fits (22 + 50 + 1 + 7 = 80) and one of 8
                // starts a new line. The test for an empty line lets a word that is too long by
                // itself stand alone on its line instead of writing a blank line before it.
                if (!current.empty() && indent + current.size() + 1 + word.size() > width) {
                    out += margin + current + "\n";
                    current.clear();
                }
                {
                    if (!current.empty()) current += " ";
                    current += word;
                }
            }
            if (!current.empty()) out += margin + current + "\n";
        }
        // Steps over the two line breaks. After the last paragraph this lies beyond the text's
        // size, which ends the loop.
        start = end + 2;
    }
    return out;
}

namespace {

constexpr size_t kWidth = 80;

// Lays out one option with its help in a column to the right. The help text must not be empty:
// Wrap would then return nothing, and cutting the margin off below would throw.
std::string OptionHelp(const OptionSpec &option) {
    std::string head = "  ";
    if (option.shortName != nullptr) head += std::string(option.shortName) + ", ";
    head += option.name;
    if (option.value != nullptr) head += std::string(" ") + option.value;
    const size_t column = 22;
    std::string body = Wrap(option.help, column, kWidth);
    // Keeps at least two blanks between the option and its help. "  --timeout SECONDS" has 19
    // characters, so it is padded to 22; the first line of the body then gives up its margin,
    // because the head has taken that place.
    if (head.size() + 1 < column) {
        head.resize(column, ' ');
        return head + body.substr(column);
    }
    // A head of 21 characters or more gets a line of its own, and the body below keeps its margin
    // on each line.
    return head + "\n" + body;
}

std::string OptionsOf(unsigned bits) {
    std::string text;
    for (const auto &option : kOptions) {
        // Entries with bit 0 have no bit to test against the mask, so they are let in by
        // themselves; this way even pack, whose mask is 0, shows --verbose, --quiet and --help.
        if (option.bit == 0 || (bits & option.bit)) text += OptionHelp(option);
    }
    return text;
}

}  // namespace

// A null command gives the general help with every command's summary; otherwise the text is the
// command's own, with its details and only the options it takes.
std::string UsageText(const CommandSpec *command) {
    std::string text;
    if (command == nullptr) {
        text = "Usage: nolpatch [-v|-q] COMMAND [OPTIONS] ARGS...\n";
        text += Wrap(kToolDescription, 0, kWidth);
        text += "\nCommands:\n";
        for (const auto &c : kCommands) {
            std::string head = "  " + std::string(c.name);
            // A command without operands has an empty string here, not null, and gets no trailing
            // blank.
            if (*c.operands) {
                head += ' ';
                head += c.operands;
            }
            constexpr size_t kColumn = 26;
            const std::string summary = Wrap(c.summary, kColumn, kWidth);
            // The same layout as for options, with the column at 26. "  unpack ENCRYPTED PLAIN"
            // has 24 characters and just fits with two blanks behind it; a longer command line
            // moves its summary to the next line.
            if (head.size() + 2 <= kColumn) {
                head.resize(kColumn, ' ');
                text += head + summary.substr(kColumn);
            } else {
                text += head + "\n" + summary;
            }
        }
        text += "\nOptions:\n";
        // With all bits set each entry of the table is listed, including both forms of --check,
        // whose help texts tell which command they belong to.
        text += OptionsOf(~0u);
        // --version has no entry in kOptions, so its line is written out here and aligned by hand
        // with the column OptionHelp uses. If that column moves, this line has to move with it.
        text += "  --version           print the library's version and the key fingerprint\n";
        text += "\nExit status:\n" + Wrap(kExitStatusText, 2, kWidth);
        text += "\nExamples:\n" + Wrap(kExamplesText, 2, kWidth);
        text += "\nRun 'nolpatch COMMAND --help' for the details of a command.\n";
        return text;
    }
    text = "Usage: nolpatch " + std::string(command->name);
    // Left out for a mask of 0, although the flags that fit every command are still listed further
    // down.
    if (command->options != 0) text += " [OPTIONS]";
    if (*command->operands) text += std::string(" ") + command->operands;
    // The second way to call hash takes no SET, so it gets its own usage line. The name is written
    // out, which holds as long as no other command's mask has this bit.
    if (command->options & kOptCheck) text += "\n       nolpatch hash [OPTIONS] --check FILE";
    text += "\n";
    text += Wrap(command->details, 0, kWidth);
    text += "\nOptions:\n";
    text += OptionsOf(command->options);
    text += "\nExit status:\n" + Wrap(kExitStatusText, 2, kWidth);
    return text;
}

std::string UsageErrorText(const UsageError &error) {
    // The error knows its command only if the command was read before the mistake. "nolpatch
    // --jobs x publish" fails while none is known and so points to the general help; with publish
    // first it points to "nolpatch publish --help".
    const std::string help = error.command() != nullptr
                                 ? "nolpatch " + std::string(error.command()->name) + " --help"
                                 : "nolpatch --help";
    return "nolpatch: " + std::string(error.what()) + "\nTry '" + help +
           "' for more information.\n";
}

}  // namespace nolcli
