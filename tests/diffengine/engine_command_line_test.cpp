// The apply command line: the library's two forms in their spellings are accepted, with paths
// that hold blanks; everything else is refused rather than guessed at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diffengine/format/command_line.h"
#include "support/wide.h"

namespace nol::diff {
namespace {

using test::W;

struct Accepted {
    const char *line;
    ApplyCommand::Mode mode;
    const char *folder;
    const char *difference;
};

TEST(EngineCommandLine, AcceptsBothFormsInAnySpelling) {
    using Mode = ApplyCommand::Mode;
    const std::vector<Accepted> cases = {
        {" -NoPathSearch -NOALLOWSPLIT -j -i \"C:\\p\\update.dif\"", Mode::kList, "",
         "C:\\p\\update.dif"},
        {" -NoPathSearch -NOALLOWSPLIT \"C:\\work\\scratch\" \"C:\\p\\update.dif\"", Mode::kApply,
         "C:\\work\\scratch", "C:\\p\\update.dif"},
        {"-nopathsearch -noallowsplit -J -I \"a\"", Mode::kList, "", "a"},
        {"\t-NOPATHSEARCH\t-NoAllowSplit   -i -j  \"a\"  ", Mode::kList, "", "a"},
        {"-j -i \"a\"", Mode::kList, "", "a"},
        {" \"\\my work\\dir\" \"\\my patches\\new patch.dif\"", Mode::kApply, "\\my work\\dir",
         "\\my patches\\new patch.dif"},
        {"-NoPathSearch \"é €\" \"-j\"", Mode::kApply, "é €", "-j"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ApplyCommand command;
        ASSERT_TRUE(ParseCommandLine(W(c.line).c_str(), &command));
        EXPECT_EQ(command.mode, c.mode);
        EXPECT_EQ(command.folder, W(c.folder));
        EXPECT_EQ(command.difference, W(c.difference));
    }
}

TEST(EngineCommandLine, RefusesMalformedLines) {
    for (const char *line : {
             "",
             "   ",
             "-NoPathSearch -NOALLOWSPLIT",
             "-NoPathSearch -NOALLOWSPLIT -x \"a\" \"b\"",  // unknown option
             "-NoPathSearch -NoPathSearch \"a\" \"b\"",     // repeated option
             "-NoPathSearch- \"a\" \"b\"",                  // option glued to text
             "- \"a\" \"b\"",                               // bare dash
             "-j \"a\"",                                    // -j without -i
             "-i \"a\"",                                    // -i without -j
             "-j -i \"a\" \"b\"",                           // listing with two paths
             "-j -i",                                       // listing without a path
             "\"a\"",                                       // apply with one path
             "\"a\" \"b\" \"c\"",                           // apply with three paths
             "\"a\" \"b",                                   // missing closing quote
             "\"a\" b",                                     // unquoted path
             "\"a\"\"b\"",                                  // paths not separated
             "\"a\"x \"b\"",                                // text after a quote
             "\"\" \"b\"",                                  // empty path
             "\"a\" -NoPathSearch \"b\"",                   // option after a path
             "/NoPathSearch \"a\" \"b\"",                   // other option prefix
         }) {
        ApplyCommand command;
        EXPECT_FALSE(ParseCommandLine(W(line).c_str(), &command)) << line;
    }
    ApplyCommand command;
    EXPECT_FALSE(ParseCommandLine(static_cast<const NolChar *>(nullptr), &command));
}

TEST(EngineCommandLine, LengthLimit) {
    const auto lineOf = [](size_t units) {
        const String prefix = W("-j -i \"");
        String line = prefix + String(units - prefix.size() - 1, 'p') + W("\"");
        EXPECT_EQ(line.size(), units);
        return line;
    };
    ApplyCommand command;
    EXPECT_TRUE(ParseCommandLine(lineOf(kMaxCommandLineUnits).c_str(), &command));
    EXPECT_FALSE(ParseCommandLine(lineOf(kMaxCommandLineUnits + 1).c_str(), &command));
    EXPECT_FALSE(ParseCommandLine(lineOf(100000).c_str(), &command));
}

}  // namespace
}  // namespace nol::diff
