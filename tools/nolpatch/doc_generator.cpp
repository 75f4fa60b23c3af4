// nolpatch_docs: writes the man page and the bash completion of nolpatch from the tables its
// --help is made of, so that the three never disagree. Run at build time:
//   nolpatch_docs man OUTPUT | nolpatch_docs bash-completion OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "nolpatch/nolpatch.h"
#include "tools/nolpatch/command_line.h"

namespace {

using namespace nolcli;

// Text for roff: backslashes escaped, '-' as a minus, and a line that would start with a control
// character protected.
std::string Roff(const std::string &text) {
    // For example, "a-b" becomes "a\-b", and a line starting ".x" becomes "\&.x".
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        // The "\&" prints nothing, but it stops roff from taking the line as a request and
        // dropping it from the page.
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        // Looks at the input character, not at what was written for it, so only a newline in the
        // text opens a new line.
        lineStart = c == '\n';
    }
    return out;
}

// Help paragraphs for roff: plain paragraphs flow, indented ones stay as they are. `separator`
// starts each further paragraph: ".PP" in a section, ".IP" inside a tagged item.
std::string RoffParagraphs(const std::string &text, const char *separator = ".PP") {
    // For "A\n\nB" the first pass takes "A" and moves start to 3; the second finds no blank line,
    // takes "B" up to the end and moves start to 6, past the size of 4, which ends the loop. Empty
    // text still makes one pass and gives a single newline.
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find("\n\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string paragraph = text.substr(start, end - start);
        // Every pass appends at least a newline, so `out` is empty only before the first
        // paragraph, which gets no separator.
        if (!out.empty()) {
            out += separator;
            out += '\n';
        }
        // The first two characters decide for the whole paragraph. The .nf and .fi requests switch
        // line filling off and on again, so tables and examples keep their line breaks.
        if (paragraph.rfind("  ", 0) == 0) {
            out += ".nf\n" + Roff(paragraph) + "\n.fi\n";
        } else {
            out += Roff(paragraph) + "\n";
        }
        start = end + 2;
    }
    return out;
}

// Builds the list shown in parentheses after an option in the man page. A bit of 0 would match no
// command, so ManPage leaves the list out for options that every command takes.
std::string CommandsTaking(unsigned bit) {
    std::string names;
    for (const auto &command : Commands()) {
        if (command.options & bit) {
            if (!names.empty()) names += ", ";
            names += std::string(command.name);
        }
    }
    return names;
}

std::string ManPage() {
    std::ostringstream out;
    out << ".TH NOLPATCH 1 \"\" \"nolpatch " << NolGetVersion() << "\" \"User Commands\"\n"
        << ".SH NAME\nnolpatch \\- build and apply difference files between releases of "
           "encrypted anti\\-spam pattern sets\n"
        << ".SH SYNOPSIS\n.B nolpatch\n[\\fB\\-v\\fR|\\fB\\-q\\fR] \\fICOMMAND\\fR "
           "[\\fIOPTIONS\\fR] \\fIARGS\\fR...\n"
        << ".SH DESCRIPTION\n"
        << RoffParagraphs(kToolDescription) << ".SH COMMANDS\n";
    for (const auto &command : Commands()) {
        out << ".TP\n.B " << Roff(command.name);
        if (*command.operands) out << " \\fI" << Roff(command.operands) << "\\fR";
        out << "\n" << RoffParagraphs(command.details, ".IP");
    }
    out << ".SH OPTIONS\n";
    for (const auto &option : Options()) {
        out << ".TP\n";
        if (option.shortName != nullptr) out << "\\fB" << Roff(option.shortName) << "\\fR, ";
        out << "\\fB" << Roff(option.name) << "\\fR";
        if (option.value != nullptr) out << " \\fI" << Roff(option.value) << "\\fR";
        out << "\n" << Roff(option.help);
        if (option.bit != 0) out << " (" << Roff(CommandsTaking(option.bit)) << ")";
        out << "\n";
    }
    out << ".TP\n\\fB\\-\\-version\\fR\nprint the library's version and the key fingerprint.\n"
        << ".SH EXIT STATUS\n"
        << RoffParagraphs(kExitStatusText) << ".SH EXAMPLES\n"
        << RoffParagraphs(kExamplesText) << ".SH ENVIRONMENT\n.TP\n.B TMPDIR\n"
        << "where the private working folders are made (default /tmp).\n"
        << ".SH FILES\n.TP\n.I <libdir>/nolpatch/engine\n"
        << "the difference engine, pbld64.dll and patchw64.dll, used without "
           "\\fB\\-\\-engine\\fR.\n";
    return out.str();
}

// Collects long and short option names for compgen. Words(0, true) gives just the options with bit
// 0, which suit a command line that has no subcommand yet.
std::string Words(unsigned bits, bool withGlobal) {
    std::string words;
    for (const auto &option : Options()) {
        // The condition says what to skip: a global option when globals are not wanted, any other
        // when its bit is not in `bits`.
        if (option.bit == 0 ? !withGlobal : !(bits & option.bit)) continue;
        if (!words.empty()) words += ' ';
        words += option.name;
        if (option.shortName != nullptr) words += std::string(" ") + option.shortName;
    }
    return words;
}

// The options that take a value, as a case pattern: "--engine|--temp|...".
std::string ValueOptions() {
    std::string names;
    for (const auto &option : Options()) {
        if (option.value == nullptr) continue;
        if (!names.empty()) names += '|';
        names += option.name;
    }
    return names;
}

std::string BashCompletion() {
    std::ostringstream out;
    std::string commands;
    for (const auto &command : Commands()) {
        if (!commands.empty()) commands += " ";
        commands += std::string(command.name);
    }
    out << "# bash completion for nolpatch, generated from its help tables.\n"
        << "_nolpatch() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        << "    local command= i\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in\n"
        << "            " << ValueOptions() << ") ((i++)) ;;\n"
        << "            -*) ;;\n"
        << "            *) command=${COMP_WORDS[i]}; break ;;\n"
        << "        esac\n"
        << "    done\n"
        << "    case $prev in\n"
        << "        --engine|--temp) COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
        << "        --check|--key|--state|--from) COMPREPLY=($(compgen -f -- \"$cur\")); return "
           ";;\n"
        << "        --keep|--jobs|--valid|--name) return ;;\n"
        << "        --option) COMPREPLY=($(compgen -W '0 1 2 3' -- \"$cur\")); return ;;\n"
        << "    esac\n"
        << "    local options\n"
        << "    case $command in\n"
        << "        '') COMPREPLY=($(compgen -W '" << commands << " " << Words(0, true)
        << " --version' -- \"$cur\")); return ;;\n"
        << "        help) COMPREPLY=($(compgen -W '" << commands << "' -- \"$cur\")); return ;;\n";
    for (const auto &command : Commands()) {
        if (std::string(command.name) == "help") continue;
        out << "        " << command.name << ") options='" << Words(command.options, true)
            << "' ;;\n";
    }
    out << "    esac\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        << "    else\n"
        << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        << "    fi\n"
        << "}\n"
        << "complete -o filenames -F _nolpatch nolpatch\n";
    return out.str();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: nolpatch_docs man|bash-completion OUTPUT\n", stderr);
        return 64;
    }
    const std::string kind = argv[1];
    std::string text;
    if (kind == "man") {
        text = ManPage();
    } else if (kind == "bash-completion") {
        text = BashCompletion();
    } else {
        std::fprintf(stderr, "nolpatch_docs: unknown kind '%s'\n", argv[1]);
        return 64;
    }
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    // Tested after close(), which flushes the buffer, so a write that fails only then is caught
    // along with a failed open.
    if (!file) {
        std::fprintf(stderr, "nolpatch_docs: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
