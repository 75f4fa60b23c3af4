// build, apply and hash: the three library operations on pattern sets.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "interface/apply_options.h"
#include "nolpatch/nolpatch.h"
#include "platform/platform.h"
#include "platform/work_process.h"
#include "tools/nolpatch/applied_check.h"
#include "tools/nolpatch/call_setup.h"
#include "tools/nolpatch/channel_support.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/diff_listing.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/host_reporter.h"
#include "tools/nolpatch/json.h"

namespace nolcli {
namespace {

namespace platform = nol::platform;

constexpr const char *kBuildInterrupted = "interrupted; cancelling the build...";
constexpr const char *kApplyFinishing =
    "interrupted while the new set is written into DST: the apply finishes shortly (Ctrl-C again "
    "stops it at once; the library then completes or undoes the change at its next call on DST)";

// The unsigned type matters: with a signed char, byte 0xAB would be negative and index outside
// `kDigits`. Here it gives 'a' from the high half and 'b' from the low one.
std::string Hex(const char *bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

// A name in a digest line as md5sum writes it: with '\' and line breaks escaped, and then a '\'
// in front of the line. On Windows every path holds '\' as its separator: there a name is
// escaped only when it holds a line break (md5sum's escape would start every line with '\').
// hash --check reads both forms.
bool EscapeName(const std::string &name, std::string *escaped) {
    if (fs::path::preferred_separator == '\\' && name.find_first_of("\r\n") == std::string::npos) {
        *escaped = name;
        return false;
    }
    bool changed = false;
    escaped->clear();
    for (const char c : name) {
        if (c == '\\') {
            *escaped += "\\\\";
        } else if (c == '\n') {
            *escaped += "\\n";
        } else if (c == '\r') {
            *escaped += "\\r";
        } else {
            *escaped += c;
            continue;
        }
        changed = true;
    }
    return changed;
}

// The inverse of `EscapeName`. Any character after a backslash other than 'n' and 'r' stands for
// itself, which is how a doubled backslash becomes a single one.
std::string UnescapeName(const std::string &escaped) {
    std::string name;
    for (size_t i = 0; i < escaped.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is; the test also
        // keeps `++i` below inside the string.
        if (escaped[i] != '\\' || i + 1 == escaped.size()) {
            name += escaped[i];
            continue;
        }
        const char next = escaped[++i];
        name += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return name;
}

// The leading backslash is the mark by which `ParseCheckLine` knows that it must unescape the
// name, so the two functions have to agree on it and on the two characters between digest and
// name.
std::string DigestLine(const std::string &digest, const std::string &name) {
    std::string escaped;
    const bool changed = EscapeName(name, &escaped);
    return (changed ? "\\" : "") + digest + "  " + escaped;
}

// One set's digest, as hash and hash --check compute it.
struct SetDigest {
    int32_t code = ERR_SUCCESS;
    std::string hex;
    size_t bytes = 0;
    std::string cause;                 // the closing text of a failure
    std::vector<std::string> leftOut;  // hash --ignore-extra: the names the digest leaves out
};

// The set's pattern files copied into a new folder inside the working folder; `system` names it.
std::optional<Refusal> CopyPatternFiles(const SetListing &listing, const WorkingFolder &temp,
                                        PrivateFolder *copies, String *system) {
    std::string error;
    if (!copies->Create(temp.path(), "set-", &error)) return Refusal{error, ERR_DISK_ACCESS};
    for (const std::string &name : listing.names) {
        std::error_code ec;
        fs::copy_file(PathOf(listing.path) / PathOf(name), PathOf(copies->path()) / PathOf(name),
                      ec);
        if (ec) {
            return Refusal{"cannot copy '" + name + "' of " + Named("SET", listing.path) +
                               " into the working folder: " + ec.message(),
                           ERR_DISK_ACCESS};
        }
    }
    return LibraryPath("SET", copies->path(), system);
}

SetDigest DigestOf(const std::string &set, const CommandLine &line, const WorkingFolder &temp,
                   Console &console) {
    SetDigest result;
    SetListing listing;
    String system;
    std::optional<Refusal> refusal = LibraryPath("SET", set, &system);
    if (!refusal) refusal = InspectSet("SET", set, &listing, line.ignoreExtra);
    if (!refusal && line.temp) refusal = CheckTempAgainst(*line.temp, {&listing});
    // A folder with more than its pattern files: the pattern files are digested from copies in
    // the private working folder, where nothing else stands beside them.
    PrivateFolder copies;
    if (!refusal && !listing.leftOut.empty()) {
        refusal = CopyPatternFiles(listing, temp, &copies, &system);
        for (const auto &[name, why] : listing.leftOut) result.leftOut.push_back(name);
    }
    if (refusal) {
        result.code = refusal->code;
        result.cause = refusal->cause + " (" + std::to_string(refusal->code) + ")";
        return result;
    }
    for (const std::string &warning : NameWarnings(listing))
        console.Diagnostic("warning: " + warning);
    if (!listing.leftOut.empty()) {
        std::string leftOut;
        for (const auto &[name, why] : listing.leftOut) {
            leftOut += (leftOut.empty() ? "'" : ", '") + name + "' (" + why + ")";
        }
        console.Diagnostic("note: " + Named("SET", set) + ": left out " + leftOut +
                           "; the digest is that of its " + std::to_string(listing.names.size()) +
                           (listing.names.size() == 1 ? " pattern file" : " pattern files"));
    }
    // 16 digest bytes and the NUL always fit.
    char digest[17] = {};
    HostReporter reporter(console, "hash", HostReporter::Progress::kSteps, kHashSteps, false);
    result.code =
        NolGetHash(system.c_str(), temp.libraryPath().c_str(), digest,
                   static_cast<int32_t>(sizeof digest), &HostReporter::Callback, &reporter, 0, 0);
    reporter.Finish(result.code);
    if (result.code != ERR_SUCCESS) {
        result.cause =
            FailureLine("", result.code, reporter.Cause()).substr(std::strlen(" failed: "));
        return result;
    }
    result.bytes = std::strlen(digest);
    result.hex = Hex(digest, result.bytes);
    if (result.bytes < 16) {
        console.Diagnostic("note: the digest of " + set + " has a zero byte at position " +
                           std::to_string(result.bytes) + "; the library hands over only the " +
                           std::to_string(result.bytes) + " byte(s) before it, so " +
                           std::to_string(2 * result.bytes) + " hex digits are printed, not 32");
    }
    return result;
}

std::string DigestJson(const std::string &set, const SetDigest &digest) {
    JsonObject object;
    object.Add("set", set);
    if (digest.code != ERR_SUCCESS) {
        return object.Add("code", digest.code).Add("error", digest.cause).Text();
    }
    object.Add("digest", digest.hex)
        .Add("bytes", static_cast<uint64_t>(digest.bytes))
        .Add("complete", digest.bytes == 16);
    if (!digest.leftOut.empty()) object.Add("left_out", digest.leftOut);
    return object.Text();
}

// One line of a --check file: "<hex>  <set>", "<hex> *<set>", or "\" first for escaped names.
bool ParseCheckLine(std::string line, std::string *hex, std::string *set) {
    // Accepts files with CRLF line ends; the caller splits at '\n' and leaves the '\r' here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.erase(0, 1);
    // The first space ends the digest, so later spaces belong to the name and need no escaping.
    const size_t space = line.find(' ');
    // Takes an even count of 2 to 32 digits, not just 32, because `DigestOf` yields fewer when the
    // digest has a zero byte. In "ab12  rules" the space is at 4 and the name starts at 6. The
    // length test comes before `line[space + 1]` is read.
    if (space == std::string::npos || space == 0 || space % 2 != 0 || space > 32 ||
        space + 2 > line.size() || (line[space + 1] != ' ' && line[space + 1] != '*')) {
        return false;
    }
    *hex = line.substr(0, space);
    if (hex->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    // Lower case to match what `Hex` writes, since the caller compares the two as plain strings;
    // 'A' (65) plus 32 is 'a' (97).
    std::transform(hex->begin(), hex->end(), hex->begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c); });
    *set = line.substr(space + 2);
    if (escaped) *set = UnescapeName(*set);
    // A line that ends right after the separator has no name and is refused here. By then `hex`
    // and `set` have been overwritten, so callers must not use them after a false result.
    return !set->empty();
}

int RunHashCheck(const CommandLine &line, const WorkingFolder &temp, Console &console) {
    bool missing = false;
    std::string error;
    const auto text = ReadWholeFile(*line.checkFile, uint64_t{1} << 26, &missing, &error);
    if (!text) {
        return ReportRefusal(
            console, "hash",
            {"--check " + error, missing ? ERR_SOURCE_NOT_EXIST : ERR_SOURCE_NOT_VALID});
    }
    size_t improper = 0, mismatched = 0, unreadable = 0, checked = 0;
    std::vector<std::string> json;
    std::string content(text->begin(), text->end());
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string entry = content.substr(start, end - start);
        start = end + 1;
        std::string expected, set;
        if (!ParseCheckLine(entry, &expected, &set)) {
            if (!entry.empty()) ++improper;
            continue;
        }
        ++checked;
        if (platform::InterruptRequested()) break;
        const SetDigest digest = DigestOf(set, line, temp, console);
        const char *verdict = "OK";
        if (digest.code != ERR_SUCCESS) {
            verdict = "FAILED open or read";
            ++unreadable;
            console.Line("hash of " + set + " failed: " + digest.cause);
        } else if (digest.hex != expected) {
            verdict = "FAILED";
            ++mismatched;
        }
        if (line.json) {
            json.push_back(JsonObject()
                               .Add("set", set)
                               .Add("expected", expected)
                               .AddRaw("digest", digest.code == ERR_SUCCESS ? JsonString(digest.hex)
                                                                            : std::string("null"))
                               .Add("ok", std::strcmp(verdict, "OK") == 0)
                               .Text());
        } else {
            std::string escaped;
            const bool changed = EscapeName(set, &escaped);
            std::printf("%s%s: %s\n", changed ? "\\" : "", escaped.c_str(), verdict);
        }
    }
    if (line.json) {
        std::printf("%s\n", JsonArray(json).c_str());
        console.MarkDocumentWritten();
    }
    auto plural = [](size_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (checked == 0) {
        return ReportRefusal(
            console, "hash",
            {"--check '" + *line.checkFile + "': no properly formatted digest lines found", 1});
    }
    if (improper > 0) {
        console.Diagnostic("warning: " + plural(improper, "line is", "lines are") +
                           " improperly formatted");
    }
    if (unreadable > 0) {
        console.Diagnostic("warning: " + plural(unreadable, "set", "sets") + " could not be read");
    }
    if (mismatched > 0) {
        console.Diagnostic("warning: " + plural(mismatched, "computed digest", "computed digests") +
                           " did NOT match");
    }
    return mismatched > 0 || unreadable > 0 ? 1 : 0;
}

// A folder's path as the library's routines take it: ending in its separator.
String FolderForm(String path) {
    if (path.empty() || !platform::IsPathSeparator(path.back())) path.push_back(NOL_TEXT('\\'));
    return path;
}

// Whether old names read from a difference file lost characters to this host's code page: '?'
// cannot be in a file name, and stands where the code page lacks the character.
bool NamesLostToTheCodePage(const std::vector<std::string> &names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string &name) { return name.find('?') != std::string::npos; });
}

// The old set's files that the new set does not hold and that are still in DST.
std::vector<std::string> DroppedFiles(const std::string &dst, const std::vector<std::string> &old,
                                      const std::vector<std::string> &written) {
    std::vector<std::string> dropped;
    for (const std::string &name : old) {
        // The exact comparison settles most names without touching the file system; only the rest
        // are looked up in DST.
        if (std::find(written.begin(), written.end(), name) != written.end()) continue;
        const std::string path = Utf8Of(PathOf(dst) / PathOf(name));
        if (KindOf(path) != PathKind::kFile) continue;
        // On a file system that ignores case, "Rules.cf" may be the new "rules.cf".
        const bool isNew = std::any_of(written.begin(), written.end(), [&](const std::string &w) {
            return SameEntry(path, Utf8Of(PathOf(dst) / PathOf(w)));
        });
        if (!isNew) dropped.push_back(name);
    }
    return dropped;
}

}  // namespace

int RunBuild(const CommandLine &line, Console &console) {
    // The engine's freed streams and tables would otherwise stay in the worker threads' heaps.
    platform::ReturnLargeBlocksAtOnce();
    const std::string &oldArg = line.operands[0], &newArg = line.operands[1];
    const std::string &diffArg = line.operands[2];
    SetListing oldSet, newSet;
    Output output;
    std::string error;
    auto refusal = InspectSet("OLD", oldArg, &oldSet);
    if (!refusal) refusal = InspectSet("NEW", newArg, &newSet);
    if (!refusal) refusal = CheckNamesForBuild(oldSet, ERR_SOURCE_NOT_VALID);
    if (!refusal) refusal = CheckNamesForBuild(newSet, ERR_DEST_NOT_VALID);
    if (!refusal) refusal = CheckEntryName(oldSet, ERR_SOURCE_NOT_VALID);
    if (!refusal) refusal = CheckEntryName(newSet, ERR_DEST_NOT_VALID);
    if (!refusal) refusal = CheckPathForm("DIFF", diffArg, ERR_BAD_PARAMETERS);
    if (!refusal && !output.Prepare(diffArg, "DIFF", false, Content::kEncrypted, &error)) {
        refusal = Refusal{error, ERR_BAD_PARAMETERS};
    }
    if (!refusal && !output.toStream()) {
        refusal = CheckOutsideSets("DIFF", output.finalPath(), {&oldSet, &newSet});
    }
    std::string engine;
    if (!refusal) refusal = EngineFolder(line, nullptr, &engine);
    WorkingFolder temp;
    if (!refusal) refusal = temp.Prepare(line, {&oldSet, &newSet});
    String oldWide, newWide, engineWide, diffWide;
    if (!refusal) refusal = LibraryPath("OLD", oldArg, &oldWide);
    if (!refusal) refusal = LibraryPath("NEW", newArg, &newWide);
    if (!refusal) refusal = LibraryPath("--engine", engine, &engineWide);
    // The library writes a file of its own name; it goes to a staging folder beside DIFF and is
    // renamed into place only after a complete build, so a failed or cancelled build leaves an
    // existing DIFF as it was.
    std::string staged;
    if (!refusal && !output.Stage(&staged, &error)) refusal = Refusal{error, ERR_DISK_ACCESS};
    if (!refusal && AbsoluteLength(staged) > kMaxPathChars) {
        refusal = Refusal{Named("DIFF", diffArg) + ": too long; the tool writes it first as '" +
                              staged + "', " + std::to_string(AbsoluteLength(staged)) +
                              " characters once made absolute, and the library takes at most " +
                              std::to_string(kMaxPathChars),
                          ERR_BAD_PARAMETERS};
    }
    if (!refusal) refusal = LibraryPath("DIFF", staged, &diffWide);
    if (refusal) return ReportRefusal(console, "build", *refusal);
    for (const SetListing *set : {&oldSet, &newSet}) {
        if (auto warning = NonAsciiWarning(*set)) console.Diagnostic("warning: " + *warning);
    }

    const NolPbParams_t params = {
        oldWide.c_str(),    newWide.c_str(), diffWide.c_str(), temp.libraryPath().c_str(),
        engineWide.c_str(), nullptr,         nullptr};
    HostReporter reporter(console, "build", HostReporter::Progress::kPercent, {}, true,
                          {diffArg, engine});
    platform::SetInterruptMode(platform::InterruptMode::kRequest,
                               console.NoticeText(kBuildInterrupted));
    int32_t code =
        NolPatchBuild(&params, line.buildSwitches, &HostReporter::Callback, &reporter, 0, 0);
    platform::SetInterruptMode(platform::InterruptMode::kAbort, "");
    reporter.Finish(code);
    std::error_code ec;
    const uint64_t size = code == ERR_SUCCESS ? fs::file_size(PathOf(staged), ec) : 0;
    if (code == ERR_SUCCESS && !output.CommitStaged(&error)) {
        console.Diagnostic("error: " + error);
        code = ERR_DISK_ACCESS;
    }
    if (code != ERR_SUCCESS) return ReportFailure(console, "build", code, reporter.Cause());
    if (line.json) {
        // The digests of both sets, as hash gives them: which release the file leads from and to.
        const LibraryDigest oldDigest = DigestThroughLibrary(oldArg, temp, console);
        const LibraryDigest newDigest = DigestThroughLibrary(newArg, temp, console);
        auto digestJson = [](const LibraryDigest &digest) {
            return digest.code == ERR_SUCCESS ? JsonString(digest.hex) : std::string("null");
        };
        std::printf("%s\n", JsonObject()
                                .Add("diff", diffArg)
                                .Add("bytes", size)
                                .Add("old_files", static_cast<uint64_t>(oldSet.names.size()))
                                .Add("new_files", static_cast<uint64_t>(newSet.names.size()))
                                .Add("option", line.buildSwitches)
                                .AddRaw("old_digest", digestJson(oldDigest))
                                .AddRaw("new_digest", digestJson(newDigest))
                                .Text()
                                .c_str());
        console.MarkDocumentWritten();
    }
    console.Diagnostic("wrote " + diffArg + ": " + Grouped(size) + " bytes, " +
                       std::to_string(oldSet.names.size()) + " -> " +
                       std::to_string(newSet.names.size()) +
                       (newSet.names.size() == 1 ? " file" : " files"));
    return 0;
}

int RunApply(const CommandLine &line, Console &console) {
    const std::string &srcArg = line.operands[0], &diffArg = line.operands[1];
    const std::string &dstArg = line.operands[2];
    auto refusal = CheckExistingFolder(
        "SRC", srcArg,
        Named("SRC", srcArg) + " is a file; apply needs the folder that holds the set");
    if (!refusal) refusal = CheckDifferenceFile("DIFF", diffArg);
    if (!refusal) refusal = CheckDestination(dstArg);
    SetListing srcSet{"SRC", srcArg, true, {}}, dstSet{"DST", dstArg, true, {}};
    std::string engine;
    if (!refusal) refusal = EngineFolder(line, nullptr, &engine);
    WorkingFolder temp;
    if (!refusal) refusal = temp.Prepare(line, {&srcSet, &dstSet});
    String src, diff, dst, engineWide;
    if (!refusal) refusal = LibraryPath("SRC", srcArg, &src);
    if (!refusal) refusal = LibraryPath("DIFF", diffArg, &diff);
    if (!refusal) refusal = LibraryPath("DST", dstArg, &dst);
    if (!refusal) refusal = LibraryPath("--engine", engine, &engineWide);
    if (refusal) return ReportRefusal(console, "apply", *refusal);

    HostReporter reporter(console, "apply", HostReporter::Progress::kSteps, kApplySteps, false,
                          {diffArg, engine});
    // The old set's names, for the files the new set drops (the apply lists them again).
    std::vector<std::string> oldNames;
    {
        // Silent: the apply reports whatever is wrong with DIFF itself, once.
        Console silent(Verbosity::kQuiet, false);
        HostReporter listing(silent, "apply", HostReporter::Progress::kSteps, {}, false,
                             {diffArg, engine});
        const int32_t code = ListOldFiles(engine, diff, listing, &oldNames);
        listing.Finish(code);
        if (code != ERR_SUCCESS) oldNames.clear();
    }
    CreatedPath created;
    std::string error;
    if (KindOf(dstArg) == PathKind::kMissing && !created.CreateFolder(dstArg, &error)) {
        return ReportRefusal(console, "apply", {"DST " + error, ERR_BAD_PARAMETERS});
    }
    const NolPaParams_t params = {
        src.c_str(),        diff.c_str(), dst.c_str(), temp.libraryPath().c_str(),
        engineWide.c_str(), nullptr,      nullptr};
    // Until it writes into DST the apply works in its private folder only: a Ctrl-C ends it at
    // once. From then on it finishes, so that DST is never left half-written for long.
    reporter.FinishFromLine("Preparing new pattern files...", kApplyFinishing);
    // The new files are staged in DST before any is renamed: about the new set's size, for the
    // cause of a write that a full disk stopped there.
    if (const auto needed = NewJoinedSize(diffArg)) {
        reporter.SetSpaceNeeded(AbsolutePath(dstArg), *needed);
    }
    // The old set's files in DST before the apply: with --remove-dropped the library removes
    // those the new set drops in the same commit that puts the new files in place.
    std::vector<std::string> presentBefore;
    for (const std::string &name : oldNames) {
        if (KindOf(Utf8Of(PathOf(dstArg) / PathOf(name))) == PathKind::kFile) {
            presentBefore.push_back(name);
        }
    }
    nol::ApplyOptions options;
    options.removeDropped = line.removeDropped;
    const int32_t code =
        nol::PatchApplyWith(&params, 0, &HostReporter::Callback, &reporter, options);
    platform::SetInterruptMode(platform::InterruptMode::kAbort, "");
    // A retry of an apply that has happened finds the old set changed or gone: when DST holds
    // exactly the new content DIFF names, there is nothing to do, and that is no failure.
    if ((code == ERR_SOURCE_MISMATCH || code == ERR_SOURCE_NOT_EXIST) &&
        HoldsNewRelease(FolderForm(dst), diff, FolderForm(temp.libraryPath()))) {
        reporter.Dismiss();
        console.Diagnostic("DST '" + dstArg + "' already holds the release that '" + diffArg +
                           "' makes: nothing to do");
        if (line.json) {
            std::printf("%s\n", JsonObject()
                                    .Add("dst", dstArg)
                                    .Add("already_applied", true)
                                    .Add("written", std::vector<std::string>{})
                                    .Add("dropped", std::vector<std::string>{})
                                    .Add("removed", std::vector<std::string>{})
                                    .Text()
                                    .c_str());
            console.MarkDocumentWritten();
        }
        return 0;
    }
    reporter.Finish(code);
    if (code != ERR_SUCCESS) {
        ReportFailure(console, "apply", code, reporter.Cause());
        if (code == ERR_SOURCE_MISMATCH) {
            // The engine found every old file by its name, and a content that is not the one the
            // difference was built from: another release (its digest tells which).
            Console silent(Verbosity::kQuiet, false);
            const SetDigest held = DigestOf(srcArg, line, temp, silent);
            console.Diagnostic(
                "hint: " + Named("SRC", srcArg) + " holds the files " + Named("DIFF", diffArg) +
                " names, but their content differs from the old set it was built from: " +
                (held.code == ERR_SUCCESS ? "SRC holds the release whose digest is " + held.hex
                                          : std::string("SRC holds another release")) +
                " ('nolpatch hash' gives the digest of a set)");
        } else if (code == ERR_SOURCE_NOT_EXIST && NamesLostToTheCodePage(oldNames)) {
            console.Diagnostic("hint: the names of the old files in " + Named("DIFF", diffArg) +
                               " hold '?' where " + std::string("this host's ANSI code page (") +
                               std::to_string(platform::AnsiCodePage()) +
                               ") lacks a character: it was built on a host with another code "
                               "page from names that are not ASCII, and cannot be applied here");
        }
        return code;
    }
    created.Keep();

    const std::vector<std::string> &written = reporter.writtenFiles();
    const std::vector<std::string> dropped = DroppedFiles(dstArg, oldNames, written);
    std::vector<std::string> removed;
    for (const std::string &name : presentBefore) {
        const std::string path = Utf8Of(PathOf(dstArg) / PathOf(name));
        if (std::find(written.begin(), written.end(), name) != written.end() ||
            KindOf(path) == PathKind::kFile) {
            continue;
        }
        removed.push_back(name);
        if (console.verbosity() == Verbosity::kVerbose) {
            console.Line("removed '" + path + "', which the new set drops");
        }
    }
    // Dropped: the old set's files that the new set lacks, whether removed or still there.
    std::vector<std::string> allDropped = removed;
    allDropped.insert(allDropped.end(), dropped.begin(), dropped.end());
    int status = 0;
    for (const std::string &name : dropped) {
        if (line.removeDropped) {
            // The library keeps a name that differs from a new one only in case: where case is
            // ignored it is the new file itself.
            console.Diagnostic("error: cannot remove '" + Utf8Of(PathOf(dstArg) / PathOf(name)) +
                               "': its name differs only in case from a file of the new set");
            status = ERR_DISK_ACCESS;
            continue;
        }
        console.Diagnostic("warning: DST '" + dstArg + "' still holds '" + name +
                           "', a file of the old set that the new set drops, so DST matches "
                           "no release (--remove-dropped removes such files)");
    }
    // A failure to remove a dropped file is reported by its own document.
    if (line.json && status == 0) {
        std::printf("%s\n", JsonObject()
                                .Add("dst", dstArg)
                                .Add("written", written)
                                .Add("dropped", allDropped)
                                .Add("removed", removed)
                                .Text()
                                .c_str());
    }
    if (status != 0) return ReportFailure(console, "apply --remove-dropped", status);
    return 0;
}

int RunHash(const CommandLine &line, Console &console) {
    WorkingFolder temp;
    if (auto refusal = temp.Prepare(line, {})) return ReportRefusal(console, "hash", *refusal);
    if (line.checkFile) return RunHashCheck(line, temp, console);
    int status = 0;
    std::vector<std::string> json;
    for (const std::string &set : line.operands) {
        const SetDigest digest = DigestOf(set, line, temp, console);
        if (line.json) json.push_back(DigestJson(set, digest));
        if (digest.code != ERR_SUCCESS) {
            console.Line("hash of " + set + " failed: " + digest.cause);
            status = digest.code;
            continue;
        }
        if (!line.json) std::printf("%s\n", DigestLine(digest.hex, set).c_str());
    }
    if (line.json) {
        std::printf("%s\n", JsonArray(json).c_str());
        console.MarkDocumentWritten();
    }
    return status;
}

}  // namespace nolcli
