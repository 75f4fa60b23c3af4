/*
 * Refuses bad operands before the library runs, turning what the file system and the name
 * conversions tell into a Refusal with a message and a result code; an empty optional means the
 * operand passed. Most checks of a path start with CheckPathForm and then branch on KindOf.
 * InspectSet fills a SetListing, and the checks of names, of --temp and of the place of a
 * difference file read that listing, so it has to succeed first. Lengths are counted in UTF-16
 * units, while the texts themselves stay UTF-8.
 */
#include "tools/nolpatch/argument_checks.h"

#include <system_error>

#include "nolpatch/nolpatch.h"
#include "pipeline/set_commit.h"
#include "platform/platform.h"
#include "tools/nolpatch/file_system.h"
#include "tools/nolpatch/text_codec.h"

namespace nolcli {
namespace {

namespace platform = nol::platform;

std::string Quoted(const std::string &text) {
    return "'" + text + "'";
}

// InspectSet leaves such names out of a listing, so they neither count as pattern files nor cause
// a refusal.
bool IsReserved(const std::string &name) {
    const String wide = platform::Utf8ToUtf16Lenient(name);
    return nol::IsReservedName(nol::StringView(wide.data(), wide.size()));
}

// The limits are in UTF-16 units, so the byte count of the UTF-8 text would be too high: 'ü' is
// two bytes but one unit, and a character beyond U+FFFF is four bytes and two units.
size_t Utf16Length(const std::string &text) {
    return platform::Utf8ToUtf16Lenient(text).size();
}

}  // namespace

std::string Named(const std::string &role, const std::string &path) {
    return role + " " + Quoted(path);
}

size_t AbsoluteLength(const std::string &path) {
    const String wide = platform::Utf8ToUtf16Lenient(path);
    NolChar small[1] = {};
    // Asked with no room, the call gives the units it needs, the NUL included.
    const uint32_t needed = platform::GetFullPathName(wide.c_str(), 1, small);
    // For "/a/b" the call asks for 5 units and the result is 4. Zero means that the call failed;
    // the length of the path as given then stands in, so that the caller still has a number to
    // compare.
    return needed > 0 ? needed - 1 : wide.size();
}

// `code` goes only with the length refusal; a path with a separator in it gets ERR_BAD_PARAMETERS
// whatever the caller passed. The length is tested first, so a path that breaks both rules is
// reported as too long.
std::optional<Refusal> CheckPathForm(const std::string &role, const std::string &path,
                                     int32_t code) {
    const size_t length = AbsoluteLength(path);
    if (length > kMaxPathChars) {
        return Refusal{Named(role, path) + ": " + std::to_string(length) +
                           " characters once made absolute; the library takes at most " +
                           std::to_string(kMaxPathChars),
                       code};
    }
    // The absolute form is searched, not the operand as typed: a plain "new" is refused too when
    // the current folder has a comma in its name.
    for (const char separator : {',', ';'}) {
        if (AbsolutePath(path).find(separator) != std::string::npos) {
            return Refusal{Named(role, path) + ": holds '" + std::string(1, separator) +
                               "', which the library refuses in paths",
                           ERR_BAD_PARAMETERS};
        }
    }
    return std::nullopt;
}

// Clears the names of an earlier call, then fills `set` as it goes. After a refusal the listing
// may be half filled, so use it only when the result is empty.
std::optional<Refusal> InspectSet(const std::string &role, const std::string &path,
                                  SetListing *set) {
    set->role = role;
    set->path = path;
    set->names.clear();
    if (auto refusal = CheckPathForm(role, path, ERR_BAD_PARAMETERS)) return refusal;
    switch (KindOf(path)) {
        case PathKind::kMissing:
            return Refusal{Named(role, path) + ": no such file or folder", ERR_BAD_PARAMETERS};
        case PathKind::kOther:
        case PathKind::kUnknown:
            return Refusal{Named(role, path) + ": not a pattern file or a folder of them",
                           ERR_BAD_PARAMETERS};
        // A single file has had its whole path checked above; only its last component goes into
        // the names, as for the files of a folder.
        case PathKind::kFile:
            set->folder = false;
            set->names.push_back(Utf8Of(PathOf(path).filename()));
            return std::nullopt;
        case PathKind::kFolder:
            break;
    }
    set->folder = true;
    std::error_code ec;
    // The error_code forms do not throw. A failing step ends the loop with `ec` set, and the test
    // after the loop keeps a listing that was cut short from passing as the whole set.
    for (fs::directory_iterator it(PathOf(path), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = Utf8Of(it->path().filename());
        if (IsReserved(name)) continue;  // the library's own commit files
        std::error_code kindError;
        // Both kind tests follow symbolic links, so a link to a folder is refused as a folder and
        // a link to a regular file is accepted. When the kind cannot be read, as with a dangling
        // link, both give false and the entry is refused as not regular.
        if (it->is_directory(kindError)) {
            return Refusal{Named(role, path) + " holds the folder " + Quoted(name) +
                               "; a set folder holds pattern files only",
                           ERR_BAD_PARAMETERS};
        }
        if (!it->is_regular_file(kindError)) {
            return Refusal{
                Named(role, path) + " holds " + Quoted(name) + ", which is not a regular file",
                ERR_BAD_PARAMETERS};
        }
        set->names.push_back(name);
    }
    if (ec) {
        return Refusal{Named(role, path) + ": cannot be read: " + ec.message(), ERR_BAD_PARAMETERS};
    }
    // Skipped commit files were not added, so a folder that holds nothing else counts as empty.
    if (set->names.empty()) {
        return Refusal{Named(role, path) +
                           ": an empty folder; a set holds one pattern file at "
                           "least",
                       ERR_BAD_PARAMETERS};
    }
    return std::nullopt;
}

// Stops at the first name that fails. The result code is the caller's, because the same test
// serves the old and the new set.
std::optional<Refusal> CheckNamesForBuild(const SetListing &set, int32_t code) {
    // The extra unit is the separator between folder and name. With a folder of 250 units, a name
    // of 8 gives 251 + 8 = 259 and passes; a name of 9 gives 260 and is refused.
    const size_t folderLength = set.folder ? AbsoluteLength(set.path) + 1 : 0;
    for (const std::string &name : set.names) {
        if (auto stored = AnsiFormIfChanged(name)) {
            return Refusal{Named(set.role, set.path) + ": the file name " + Quoted(name) +
                               " cannot be written in Windows-1252, the code page of names in "
                               "difference files (it would become " +
                               Quoted(*stored) + "); rename the file",
                           code};
        }
        for (const char separator : {',', ';'}) {
            if (name.find(separator) != std::string::npos) {
                return Refusal{Named(set.role, set.path) + ": the file name " + Quoted(name) +
                                   " holds '" + std::string(1, separator) +
                                   "', which separates names in a difference file",
                               code};
            }
        }
        const size_t length = folderLength + Utf16Length(name);
        // A set of one file is left out here because InspectSet has already measured its full
        // path.
        if (set.folder && length > kMaxPathChars) {
            return Refusal{Named(set.role, set.path) + ": the path of " + Quoted(name) + " is " +
                               std::to_string(length) +
                               " characters once made absolute; the library takes at most " +
                               std::to_string(kMaxPathChars),
                           code};
        }
    }
    return std::nullopt;
}

// Each name is counted with one separator and the surplus one is taken off at the end: "a.ptn" and
// "b.ptn" give 6 + 6 - 1 = 11, the length of "a.ptn;b.ptn".
std::optional<Refusal> CheckEntryName(const SetListing &old) {
    size_t length = 0;
    for (const std::string &name : old.names) length += Utf16Length(name) + 1;
    // The guard matters for a listing without names: `length` is unsigned and would wrap to a huge
    // value.
    if (length > 0) --length;  // n names, n - 1 separators
    if (length <= kMaxEntryNameChars) return std::nullopt;
    return Refusal{Named(old.role, old.path) + ": the names of its " +
                       std::to_string(old.names.size()) + " files joined by ';' come to " +
                       std::to_string(length) + " characters; a difference file holds at most " +
                       std::to_string(kMaxEntryNameChars) + " (use fewer or shorter file names)",
                   ERR_SOURCE_NOT_VALID};
}

// Uses the same conversion test as CheckNamesForBuild, but a changed name is no reason to refuse
// here, so all such names are gathered instead of stopping at the first.
std::vector<std::string> NameWarnings(const SetListing &set) {
    std::vector<std::string> warnings;
    for (const std::string &name : set.names) {
        if (auto stored = AnsiFormIfChanged(name)) {
            warnings.push_back(Named(set.role, set.path) + ": the file name " + Quoted(name) +
                               " is outside Windows-1252; the digest takes it as " +
                               Quoted(*stored) + ", so sets that differ only there hash alike");
        }
    }
    return warnings;
}

// When the path is a file, a non-empty `fileHint` replaces the whole message, role and path
// included; an empty one gives the general "not a folder".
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
    // A size that cannot be read sets `ec` and is not refused here; only a size known to be zero
    // is.
    if (fs::file_size(PathOf(path), ec) == 0 && !ec) {
        return Refusal{Named(role, path) + ": an empty file, not a difference file",
                       ERR_DIFF_NOT_EXIST};
    }
    return std::nullopt;
}

std::optional<Refusal> CheckDestination(const std::string &path) {
    if (auto refusal = CheckPathForm("DST", path, ERR_BAD_PARAMETERS)) return refusal;
    switch (KindOf(path)) {
        case PathKind::kFolder:
            return std::nullopt;
        case PathKind::kMissing: {
            // The path is made absolute first, because a bare name such as "out" has an empty
            // parent; this way its parent is the current folder. Only the last component may be
            // missing, so a missing parent is refused.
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
        // A set of one file is passed over: the other files in its folder are not part of the set,
        // so working files may stand beside it.
        if (set->folder && SameEntry(temp, set->path)) {
            return Refusal{Named("--temp", temp) + " is the set folder " + set->role +
                               "; the working files would be taken for pattern files",
                           ERR_BAD_PARAMETERS};
        }
    }
    return std::nullopt;
}

std::optional<Refusal> CheckOutsideSets(const std::string &role, const std::string &diff,
                                        const std::vector<const SetListing *> &sets) {
    // For a bare file name this is the current folder, so a run started inside a set folder is
    // caught as well.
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
