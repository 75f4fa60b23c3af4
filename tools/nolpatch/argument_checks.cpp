/*
 * Tests the paths and pattern sets named on the command line and answers with a Refusal, a message
 * plus an error code, at the first problem found, or with nullopt when the argument passes.
 * InspectSet has to run first for a set: it fills the SetListing that the name checks, the
 * warnings and the folder comparisons read later without listing the folder again. The checks that
 * take a path of their own mostly begin with CheckPathForm and then decide by the kind of entry
 * found there. Names and paths are UTF-8 here, while lengths are counted in UTF-16 units.
 */
#include "tools/nolpatch/argument_checks.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "nolpatch/nolpatch.h"
#include "pipeline/entry_name.h"
#include "pipeline/set_commit.h"
#include "platform/platform.h"
#include "platform/utf.h"
#include "tools/nolpatch/file_system.h"
#include "tools/nolpatch/text_codec.h"

namespace nolcli {
namespace {

namespace platform = nol::platform;

std::string Quoted(const std::string &text) {
    return "'" + text + "'";
}

bool IsReserved(const std::string &name) {
    const String wide = platform::Utf8ToUtf16Lenient(name);
    return nol::IsReservedName(nol::StringView(wide.data(), wide.size()));
}

// Bytes would overcount: 'é' is two bytes in UTF-8 but one UTF-16 unit, while a character above
// U+FFFF counts as two units.
size_t Utf16Length(const std::string &text) {
    return platform::Utf8ToUtf16Lenient(text).size();
}

}  // namespace

// Starts the messages below in one form: role DST and path out give DST 'out'.
std::string Named(const std::string &role, const std::string &path) {
    return role + " " + Quoted(path);
}

size_t AbsoluteLength(const std::string &path) {
    const String wide = platform::Utf8ToUtf16Lenient(path);
    NolChar small[1] = {};
    // Asked with no room, the call gives the units it needs, the NUL included.
    const uint32_t needed = platform::GetFullPathName(wide.c_str(), 1, small);
    // For C:\a the call asks for 5 units, so the length is 4. A result of 0 means failure, and the
    // length of the path as typed is used instead.
    return needed > 0 ? needed - 1 : wide.size();
}

// Only the length refusal carries the caller's `code`; a separator in the path gives
// ERR_BAD_PARAMETERS whatever was passed. A path of exactly kMaxPathChars is accepted.
std::optional<Refusal> CheckPathForm(const std::string &role, const std::string &path,
                                     int32_t code) {
    const size_t length = AbsoluteLength(path);
    if (length > kMaxPathChars) {
        return Refusal{Named(role, path) + ": " + std::to_string(length) +
                           " characters once made absolute; the library takes at most " +
                           std::to_string(kMaxPathChars),
                       code};
    }
    for (const char separator : {',', ';'}) {
        // The absolute form is searched, so a relative path without a comma is still refused when
        // the current folder has one in its path.
        if (AbsolutePath(path).find(separator) != std::string::npos) {
            return Refusal{Named(role, path) + ": holds '" + std::string(1, separator) +
                               "', which the library refuses in paths",
                           ERR_BAD_PARAMETERS};
        }
    }
    return std::nullopt;
}

// Whether the file has the form of an encrypted pattern file (its content is not looked into).
bool HasPatternFileForm(const std::string &path) {
    constexpr size_t kHeader = 1024;
    std::error_code ec;
    const uint64_t size = fs::file_size(PathOf(path), ec);
    // The size must be 1025 plus a multiple of 8: 1025 and 1033 pass, 1030 does not. The lower
    // bound comes first because the unsigned subtraction would wrap for a smaller file.
    if (ec || size < kHeader + 1 || (size - kHeader - 1) % 8 != 0) return false;
    bool missing = false;
    std::string error;
    const auto bytes = ReadWholeFile(path, size + 1, &missing, &error);
    // The size is compared again because the file may have changed since it was asked for.
    // Equality also guarantees that offset kHeader exists, the size being at least kHeader + 1.
    return bytes && bytes->size() == size && (*bytes)[0] == 1 && (*bytes)[kHeader] < 8;
}

// A single file becomes a set of one name, and its form is not checked even with `ignoreExtra`. In
// a folder, `ignoreExtra` moves entries that do not fit to `leftOut` with a reason, where
// otherwise a subfolder or special file refuses the set. After a refusal the listing may be partly
// filled and should not be used.
std::optional<Refusal> InspectSet(const std::string &role, const std::string &path, SetListing *set,
                                  bool ignoreExtra) {
    set->role = role;
    set->path = path;
    set->names.clear();
    set->leftOut.clear();
    if (auto refusal = CheckPathForm(role, path, ERR_BAD_PARAMETERS)) return refusal;
    switch (KindOf(path)) {
        case PathKind::kMissing:
            return Refusal{Named(role, path) + ": no such file or folder", ERR_BAD_PARAMETERS};
        case PathKind::kOther:
        case PathKind::kUnknown:
            return Refusal{Named(role, path) + ": not a pattern file or a folder of them",
                           ERR_BAD_PARAMETERS};
        case PathKind::kFile:
            set->folder = false;
            set->names.push_back(Utf8Of(PathOf(path).filename()));
            return std::nullopt;
        case PathKind::kFolder:
            break;
    }
    set->folder = true;
    std::error_code ec;
    // An error while opening or advancing turns the iterator into the end iterator, so the loop
    // just stops; `ec` is tested after it to tell a broken listing from a complete one.
    for (fs::directory_iterator it(PathOf(path), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = Utf8Of(it->path().filename());
        // Skipped before its type is looked at, so a reserved name never causes a refusal and does
        // not appear in `leftOut`.
        if (IsReserved(name)) continue;  // the library's own commit files
        // Kept apart from `ec` so that one entry whose type cannot be read does not end the
        // listing. Both type tests then give false, and the entry is handled as not a regular
        // file.
        std::error_code kindError;
        if (it->is_directory(kindError)) {
            if (ignoreExtra) {
                set->leftOut.emplace_back(name, "a folder");
                continue;
            }
            return Refusal{Named(role, path) + " holds the folder " + Quoted(name) +
                               "; a set folder holds pattern files only" +
                               (role == "SET" ? " (hash --ignore-extra leaves out what else is "
                                                "there)"
                                              : ""),
                           ERR_BAD_PARAMETERS};
        }
        if (!it->is_regular_file(kindError)) {
            if (ignoreExtra) {
                set->leftOut.emplace_back(name, "not a regular file");
                continue;
            }
            return Refusal{
                Named(role, path) + " holds " + Quoted(name) + ", which is not a regular file",
                ERR_BAD_PARAMETERS};
        }
        // Without `ignoreExtra` the form is not tested, and every regular file with an unreserved
        // name joins the set.
        if (ignoreExtra && !HasPatternFileForm(Utf8Of(it->path()))) {
            set->leftOut.emplace_back(name, "not an encrypted pattern file");
            continue;
        }
        set->names.push_back(name);
    }
    if (ec) {
        return Refusal{Named(role, path) + ": cannot be read: " + ec.message(), ERR_BAD_PARAMETERS};
    }
    // Directory order is unspecified; sorting makes the report of left-out entries repeatable.
    // `names` keeps the order of the listing.
    std::sort(set->leftOut.begin(), set->leftOut.end());
    // A folder that holds nothing but reserved names is also reported as empty, since those are in
    // neither list.
    if (set->names.empty()) {
        return Refusal{
            Named(role, path) +
                (set->leftOut.empty() ? ": an empty folder" : ": holds no encrypted pattern file") +
                "; a set holds one pattern file at least",
            ERR_BAD_PARAMETERS};
    }
    return std::nullopt;
}

namespace {

// "U+20AC '€'": a character as the messages show it (control characters by number only).
std::string Shown(char32_t c) {
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(c));
    // Surrogates are shown by number as well, because a surrogate alone has no valid UTF-8 form.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || platform::IsHighSurrogate(c) ||
        platform::IsLowSurrogate(c)) {
        return number;
    }
    std::string text = std::string(number) + " '";
    platform::AppendUtf8(&text, c);
    return text + "'";
}

// The first character of `name` that a difference file cannot store, if any.
std::optional<char32_t> FirstRefusedCharacter(const std::string &name) {
    const String wide = platform::Utf8ToUtf16Lenient(name);
    for (size_t i = 0; i < wide.size();) {
        if (nol::IsEntryNameCharacter(wide[i])) {
            ++i;
            continue;
        }
        // Decodes from the refused unit onwards, so a surrogate pair is reported as one character:
        // D83D DE00 gives U+1F600, not its first half.
        return platform::NextCodePoint(wide.data(), wide.size(), &i,
                                       platform::LoneSurrogate::kEncode);
    }
    return std::nullopt;
}

bool IsAscii(const std::string &name) {
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the comparison
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string CodePageText() {
    return "this host's ANSI code page (" + std::to_string(platform::AnsiCodePage()) + ")";
}

}  // namespace

// Written by hand, not derived from IsEntryNameCharacter, so a change to that test has to be
// repeated here.
const char *const kNameRule =
    "a name in a set may hold the characters U+0020 to U+00FF except the nine \" * , / : < > ? |";

// Expects a listing filled by InspectSet. Each name is tested for characters, separator, code page
// and path length in that order; names are compared with each other only once all have passed
// alone.
std::optional<Refusal> CheckNamesForBuild(const SetListing &set, int32_t code) {
    // The extra 1 is the separator between folder and name: a folder of 20 units and a name of 10
    // make a path of 31. For a single file InspectSet has already checked the whole path.
    const size_t folderLength = set.folder ? AbsoluteLength(set.path) + 1 : 0;
    for (const std::string &name : set.names) {
        const std::string named = Named(set.role, set.path) + ": the file name " + Quoted(name);
        if (auto refused = FirstRefusedCharacter(name)) {
            return Refusal{named + " holds " + Shown(*refused) +
                               ", which a difference file cannot store (" + kNameRule +
                               "); rename the file",
                           code};
        }
        if (name.find(';') != std::string::npos) {
            return Refusal{named + " holds ';', which separates the names in a difference file",
                           code};
        }
        // A name that changes in the code page would be stored as a different name, so it is
        // refused here, whereas NameWarnings only warns.
        if (auto stored = AnsiFormIfChanged(name)) {
            return Refusal{named + " cannot be written in " + CodePageText() +
                               ", in which a difference file stores names (it would become " +
                               Quoted(*stored) + "); rename the file",
                           code};
        }
        const size_t length = folderLength + Utf16Length(name);
        if (set.folder && length > kMaxPathChars) {
            return Refusal{Named(set.role, set.path) + ": the path of " + Quoted(name) + " is " +
                               std::to_string(length) +
                               " characters once made absolute; the library takes at most " +
                               std::to_string(kMaxPathChars),
                           code};
        }
    }
    // The library takes names without ASCII case (the digest, the apply's destination on
    // Windows): two that differ only there make a difference file that no apply accepts.
    std::vector<std::string> sorted = set.names;
    // Sorted so that the pair named in the message does not depend on directory order. The map
    // below points into this vector, which must not change while the map is in use.
    std::sort(sorted.begin(), sorted.end());
    std::map<std::string, const std::string *> folded;
    for (const std::string &name : sorted) {
        std::string key = name;
        // Folds A to Z only, as 'M' (77) becomes 'm' (109). Bytes of non-ASCII characters stay as
        // they are, so 'É' and 'é' remain different.
        for (char &c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        // emplace keeps the entry already there. With Map.pat and map.pat, the first sorts earlier
        // and is stored; the second finds its key taken, and `at` leads back to Map.pat for the
        // message.
        const auto [at, added] = folded.emplace(key, &name);
        if (!added) {
            return Refusal{Named(set.role, set.path) + ": the file names " + Quoted(*at->second) +
                               " and " + Quoted(name) +
                               " differ only in letter case, which the library does not tell "
                               "apart (no apply would accept the difference file); rename one",
                           code};
        }
    }
    return std::nullopt;
}

// Measures the names as one string joined by ';'. Names of 5 and 7 units add up to 6 + 8 = 14,
// less one for the separator that the last name does not need: 13. A total equal to the limit
// passes.
std::optional<Refusal> CheckEntryName(const SetListing &set, int32_t code) {
    size_t length = 0;
    for (const std::string &name : set.names) length += Utf16Length(name) + 1;
    // The test keeps the unsigned length of an empty set from wrapping.
    if (length > 0) --length;  // n names, n - 1 separators
    if (length <= kMaxEntryNameChars) return std::nullopt;
    return Refusal{Named(set.role, set.path) + ": the names of its " +
                       std::to_string(set.names.size()) + " files joined by ';' come to " +
                       std::to_string(length) + " characters; a difference file holds at most " +
                       std::to_string(kMaxEntryNameChars) + " (use fewer or shorter file names)",
                   code};
}

// Gives one warning for the whole set however many names are affected, quoting the first in
// listing order.
std::optional<std::string> NonAsciiWarning(const SetListing &set) {
    size_t count = 0;
    const std::string *first = nullptr;
    for (const std::string &name : set.names) {
        if (IsAscii(name)) continue;
        if (count++ == 0) first = &name;
    }
    if (count == 0) return std::nullopt;
    return Named(set.role, set.path) + ": " +
           (count == 1
                ? "the file name " + Quoted(*first) + " is"
                : std::to_string(count) + " file names (" + Quoted(*first) + " the first) are") +
           " not ASCII; names are stored in " + CodePageText() +
           ", so a host with another code page digests the set differently and cannot apply a "
           "difference file made from it: only ASCII names give the same digests and difference "
           "files on every host";
}

// Never refuses. It gives one warning for each name that the code page changes, followed by at
// most one for non-ASCII names in general.
std::vector<std::string> NameWarnings(const SetListing &set) {
    std::vector<std::string> warnings;
    for (const std::string &name : set.names) {
        if (auto stored = AnsiFormIfChanged(name)) {
            warnings.push_back(Named(set.role, set.path) + ": the file name " + Quoted(name) +
                               " cannot be written in " + CodePageText() +
                               "; the digest takes it as " + Quoted(*stored) +
                               ", so sets that differ only there hash alike");
        }
    }
    if (auto warning = NonAsciiWarning(set)) warnings.push_back(*warning);
    return warnings;
}

// `fileHint` replaces the general message when the path is a file; an empty hint falls through to
// "not a folder", which also covers entries of another or unknown kind.
std::optional<Refusal> CheckExistingFolder(const std::string &role, const std::string &path,
                                           const std::string &fileHint) {
    if (auto refusal = CheckPathForm(role, path, ERR_BAD_PARAMETERS)) return refusal;
    switch (KindOf(path)) {
        case PathKind::kFolder:
            return std::nullopt;
        case PathKind::kMissing:
            return Refusal{Named(role, path) + ": no such folder", ERR_BAD_PARAMETERS};
        case PathKind::kFile:
            if (!fileHint.empty()) return Refusal{fileHint, ERR_BAD_PARAMETERS};
            [[fallthrough]];
        default:
            return Refusal{Named(role, path) + ": not a folder", ERR_BAD_PARAMETERS};
    }
}

// A path of bad form gives ERR_BAD_PARAMETERS; the later refusals give ERR_DIFF_NOT_EXIST. Beyond
// being non-empty, the content is not examined.
std::optional<Refusal> CheckDifferenceFile(const std::string &role, const std::string &path) {
    if (auto refusal = CheckPathForm(role, path, ERR_BAD_PARAMETERS)) return refusal;
    switch (KindOf(path)) {
        case PathKind::kMissing:
            return Refusal{Named(role, path) + ": no such file", ERR_DIFF_NOT_EXIST};
        case PathKind::kFolder:
            return Refusal{Named(role, path) + ": a folder, not a difference file",
                           ERR_DIFF_NOT_EXIST};
        case PathKind::kFile:
            break;
        default:
            return Refusal{Named(role, path) + ": not a regular file", ERR_DIFF_NOT_EXIST};
    }
    std::error_code ec;
    // A size that cannot be read is no reason to refuse here; only a size known to be zero is.
    if (fs::file_size(PathOf(path), ec) == 0 && !ec) {
        return Refusal{Named(role, path) + ": an empty file, not a difference file",
                       ERR_DIFF_NOT_EXIST};
    }
    return std::nullopt;
}

// A destination may be missing if its parent exists, so one level at most is left to create:
// out/new passes when out is a folder, but out/a/b is refused while out/a is missing.
std::optional<Refusal> CheckDestination(const std::string &path) {
    if (auto refusal = CheckPathForm("DST", path, ERR_BAD_PARAMETERS)) return refusal;
    switch (KindOf(path)) {
        case PathKind::kFolder:
            return std::nullopt;
        case PathKind::kMissing: {
            // Made absolute first, because a bare name such as new has an empty parent path.
            fs::path parent = PathOf(AbsolutePath(path)).parent_path();
            if (KindOf(Utf8Of(parent)) != PathKind::kFolder) {
                return Refusal{Named("DST", path) + ": no such folder " + Quoted(Utf8Of(parent)) +
                                   " to create it in",
                               ERR_BAD_PARAMETERS};
            }
            return std::nullopt;
        }
        default:
            return Refusal{Named("DST", path) +
                               ": not a folder; apply writes the new set into a "
                               "folder",
                           ERR_BAD_PARAMETERS};
    }
}

std::optional<Refusal> CheckTempAgainst(const std::string &temp,
                                        const std::vector<const SetListing *> &sets) {
    for (const SetListing *set : sets) {
        // Only a folder set can clash, since a single-file set is not made by listing a folder.
        if (set->folder && SameEntry(temp, set->path)) {
            return Refusal{Named("--temp", temp) + " is the set folder " + set->role +
                               "; the working files would be taken for pattern files",
                           ERR_BAD_PARAMETERS};
        }
    }
    return std::nullopt;
}

// The difference file need not exist yet, as only its parent folder is compared. The direct parent
// is enough because InspectSet does not descend into subfolders.
std::optional<Refusal> CheckOutsideSets(const std::string &role, const std::string &diff,
                                        const std::vector<const SetListing *> &sets) {
    // Through the absolute form, a bare file name is compared by the current folder.
    fs::path folder = PathOf(AbsolutePath(diff)).parent_path();
    for (const SetListing *set : sets) {
        if (set->folder && SameEntry(Utf8Of(folder), set->path)) {
            return Refusal{Named(role, diff) + " is inside the set folder " +
                               Named(set->role, set->path) +
                               "; the set would hold it as a pattern file afterwards",
                           ERR_BAD_PARAMETERS};
        }
    }
    return std::nullopt;
}

}  // namespace nolcli
