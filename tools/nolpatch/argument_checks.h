// The tool's own checks of its operands, made before the library runs. The library's lines are
// fixed and often name no object ("Bad parameters"), so whatever the tool can see first it
// reports itself, naming the operand and the reason, with the result code the library would
// have given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nolcli {

// A failure found before the library is called.
struct Refusal {
    std::string cause;  // "SRC 'x': no such folder"
    int32_t code;       // the result code the library gives in that case
};

// A set operand as the library will list it.
struct SetListing {
    std::string role;  // "OLD", "NEW", "SET", "SRC"
    std::string path;  // as given
    bool folder = false;
    std::vector<std::string> names;  // the pattern files' names, UTF-8
    // With ignoreExtra: what the folder holds besides its pattern files, and why each is left out.
    std::vector<std::pair<std::string, std::string>> leftOut = {};
};

// The longest path the library takes, once made absolute, and the longest entry name (the old
// set's names joined by ';') a difference file holds.
inline constexpr size_t kMaxPathChars = 259;
inline constexpr size_t kMaxEntryNameChars = 259;

// "ROLE 'path'"
std::string Named(const std::string &role, const std::string &path);

// The path's length once the library has made it absolute (UTF-16 units).
size_t AbsoluteLength(const std::string &path);

// A path the library refuses whatever it names: too long once absolute, or holding ',' or ';'.
// `code` is what the library returns for it.
std::optional<Refusal> CheckPathForm(const std::string &role, const std::string &path,
                                     int32_t code);

// A set (a folder of pattern files or one file): exists, holds no sub-folder, FIFO or device,
// and at least one pattern file; its names are listed into `set`.
// With `ignoreExtra` a folder's sub-folders, other non-regular entries and files that are not
// encrypted pattern files (by their form: a 1024-byte header starting with 1, a tail byte below 8,
// whole 8-byte blocks) are listed in set->leftOut instead of refused.
std::optional<Refusal> InspectSet(const std::string &role, const std::string &path, SetListing *set,
                                  bool ignoreExtra = false);

// The rule of the characters in a set's file names, as the messages and the help state it.
extern const char *const kNameRule;

// The names of a set as a build stores them: each must hold only the characters of kNameRule
// (the first one refused is named), no ';', survive the ANSI code page and fit the path limit
// in its folder. `code`: 5 for the old set, 8 for the new one, as the library has it.
std::optional<Refusal> CheckNamesForBuild(const SetListing &set, int32_t code);

// A set's names joined by ';' must fit in a difference file's entry name (5 for the old set, 8
// for the new one).
std::optional<Refusal> CheckEntryName(const SetListing &set, int32_t code);

// One line when a set's names are not all ASCII: they are stored in the host's ANSI code page,
// so only ASCII names digest and apply alike on every host.
std::optional<std::string> NonAsciiWarning(const SetListing &set);

// For a hash: one line per name that enters the digest in another form, and NonAsciiWarning.
std::vector<std::string> NameWarnings(const SetListing &set);

// A folder operand that must exist (SRC, --temp).
std::optional<Refusal> CheckExistingFolder(const std::string &role, const std::string &path,
                                           const std::string &fileHint);

// A difference file to read: exists, is a file and is not empty.
std::optional<Refusal> CheckDifferenceFile(const std::string &role, const std::string &path);

// The destination of an apply: a folder, or a free name in an existing folder.
std::optional<Refusal> CheckDestination(const std::string &path);

// --temp must not be the folder of one of the sets: the library's working files there would be
// taken for pattern files.
std::optional<Refusal> CheckTempAgainst(const std::string &temp,
                                        const std::vector<const SetListing *> &sets);

// DIFF must not be written into the folder of OLD or NEW: the set would hold it afterwards.
std::optional<Refusal> CheckOutsideSets(const std::string &role, const std::string &diff,
                                        const std::vector<const SetListing *> &sets);

}  // namespace nolcli
