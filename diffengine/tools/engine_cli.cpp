// nol-engine: drives pbld64.dll and patchw64.dll through their entry points, as the pattern
// library does, on single files. Used by the benchmark scripts and for looking into a patch.
//
//   nol-engine build OLD NEW PATCH [--options WORD | --option N] [--entry NAME] [--engine DIR]
//                                  [--progress]   (N as the library's build option, 0..3)
//   nol-engine apply OLD PATCH OUT [--engine DIR]
//   nol-engine list PATCH [--engine DIR]
//
// Exit status: 0 on success, 1 when the engine reports a failure, 2 for a usage error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/rtpatch.h"
#include "diffengine/format/difference_file.h"
#include "platform/platform.h"
#include "platform/utf.h"

namespace {

namespace fs = std::filesystem;
using nol::String;

// Build, Apply and List hand these values back to main, which prints the usage text for
// kExitUsage; a command therefore returns kExitUsage only before it has done any work.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Command-line text is UTF-8; bytes that are not end the run as a usage error.
String FromUtf8(std::string_view utf8) {
    std::optional<String> text = nol::platform::Utf8ToUtf16(utf8);
    if (!text) {
        // A string_view need not end in a zero byte, so the length goes in as the precision, which
        // printf expects as an int.
        std::fprintf(stderr, "nol-engine: not valid UTF-8: %.*s\n", static_cast<int>(utf8.size()),
                     utf8.data());
        std::exit(kExitUsage);
    }
    return std::move(*text);
}

// Null becomes an empty string, so a record or message without text can go straight to printf.
std::string ToUtf8(const rtpatch::Char *text) {
    return text != nullptr ? nol::platform::Utf16ToUtf8(text) : std::string();
}

String Wide(const fs::path &path) {
    // u8string gives UTF-8 on every platform, as FromUtf8 requires; the cast is needed because its
    // elements are char8_t, not char.
    const std::u8string utf8 = path.u8string();
    return FromUtf8(std::string_view(reinterpret_cast<const char *>(utf8.data()), utf8.size()));
}

// The file-system path of an engine name (fs::path takes a plain string in the ANSI code page on
// Windows, UTF-8 text on every platform).
fs::path PathOf(const String &name) {
    const std::string utf8 = nol::platform::Utf16ToUtf8(name);
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// The library at `path`, or an empty module after a line on standard error.
nol::platform::LibraryModule Load(const fs::path &path) {
    nol::platform::LibraryModule library(nol::platform::LoadLibrary(Wide(path).c_str()));
    if (!library) std::fprintf(stderr, "nol-engine: cannot load %s\n", path.string().c_str());
    return library;
}

// A symbol lookup in `library` that names each missing entry point on standard error.
auto Lookup(const nol::platform::LibraryModule &library) {
    // The lambda holds a reference to the module, so it must not outlive it; the callers here pass
    // it directly to the function that resolves the entry points.
    return [&library](const char *name) {
        void *address = library.symbol(name);
        if (address == nullptr) std::fprintf(stderr, "nol-engine: %s is missing\n", name);
        return address;
    };
}

// One set of arguments serves all three commands, and each reads just the fields it needs. The
// defaults switch on both build options, the same word that --option 0 gives.
struct Options {
    std::vector<std::string> positional;
    fs::path engine = NOL_ENGINE_DIR;
    uint32_t options = rtpatch::kOptionThoroughMatcher | rtpatch::kOptionStrongEntropy;
    std::string entry;
    // Tells an explicit empty --entry from an absent one: the first is passed on as it is, the
    // second falls back to the file name of OLD.
    bool hasEntry = false;
    bool progress = false;
};

bool ParseArguments(int argc, char **argv, Options *out) {
    // argv[1] is the command, which main reads itself, so the arguments start at 2.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last fails its own test, reaches the "--" test
        // below and is refused: "build a b c --entry" returns false.
        const bool hasValue = i + 1 < argc;
        if (arg == "--options" && hasValue) {
            // Base 0 lets the word be written in decimal, in hexadecimal with 0x, or in octal with
            // a leading 0.
            out->options = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--option" && hasValue) {
            // The library's build option: bit 0 turns the thorough matcher off, bit 1 the strong
            // entropy stage.
            const unsigned long option = std::strtoul(argv[++i], nullptr, 0);
            // The bits switch off, while the engine's word switches on: 1 leaves the strong
            // entropy stage alone, 2 the thorough matcher alone, 3 gives 0. This replaces the
            // whole word, so the last of --options and --option wins.
            out->options = ((option & 1) ? 0 : rtpatch::kOptionThoroughMatcher) |
                           ((option & 2) ? 0 : rtpatch::kOptionStrongEntropy);
        } else if (arg == "--entry" && hasValue) {
            out->entry = argv[++i];
            out->hasEntry = true;
        } else if (arg == "--engine" && hasValue) {
            out->engine = argv[++i];
        } else if (arg == "--progress") {
            out->progress = true;
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            out->positional.push_back(arg);
        }
    }
    return true;
}

int32_t PrintProgress(uint32_t value) {
    // The carriage return redraws the same line, and the fixed width of five ("  5.0", "100.0")
    // makes each value cover the one before it. The line is ended only at the complete value.
    std::fprintf(stderr, "\rbuild %5.1f%%", value * 100.0 / rtpatch::kProgressComplete);
    if (value == rtpatch::kProgressComplete) std::fputc('\n', stderr);
    return 0;
}

// Deriving from the table of entry points lets FindBuildEntryPoints fill this object directly and
// PrintMessages call the pointers as members, so nothing here may be called before that has
// succeeded.
struct BuildApi : rtpatch::BuildEntryPoints {
    void PrintMessages(int32_t channel) const {
        rtpatch::WarningRecord record{sizeof(rtpatch::WarningRecord), 0, nullptr};
        // Drains the warnings until the call fails or reports none left. The record is rebuilt
        // after each round, so its size field is set again and no flag or text pointer carries
        // over.
        while (getWarning(channel, &record) == 0 && record.hasWarning != 0) {
            std::fprintf(stderr, "nol-engine: warning: %s\n", ToUtf8(record.text).c_str());
            record = {sizeof(rtpatch::WarningRecord), 0, nullptr};
        }
        const rtpatch::Char *error = getErrorString(channel);
        if (error != nullptr && error[0] != 0) {
            std::fprintf(stderr, "nol-engine: %s\n", ToUtf8(error).c_str());
        }
    }
};

int Build(const Options &options) {
    if (options.positional.size() != 3) return kExitUsage;
    // The engine's freed streams and tables would otherwise stay in the worker threads' heaps.
    nol::platform::ReturnLargeBlocksAtOnce();
    // The module must stay loaded for as long as api is used, because api holds addresses inside
    // it.
    const nol::platform::LibraryModule lib = Load(options.engine / rtpatch::kBuildLibraryName);
    BuildApi api;
    // The test of lib comes first so that no symbol is looked up in an empty module.
    if (!lib || !rtpatch::FindBuildEntryPoints(Lookup(lib), &api)) return kExitFailure;
    // These strings are kept in locals because the arrays and the record below store bare pointers
    // into them, which must stay valid until compareFiles returns.
    const String oldPath = Wide(options.positional[0]);
    const String newPath = Wide(options.positional[1]);
    const String diffPath = Wide(options.positional[2]);
    // Without --entry the entry is named after OLD without its folder: "dir/a.txt" gives "a.txt".
    const String entry = options.hasEntry ? FromUtf8(options.entry)
                                          : Wide(fs::path(options.positional[0]).filename());
    const rtpatch::Char *oldPaths[] = {oldPath.c_str()};
    const rtpatch::Char *newPaths[] = {newPath.c_str()};
    const rtpatch::SystemsRecord systems{
        sizeof(rtpatch::SystemsRecord), 1, oldPaths, 1, 0, newPaths};

    const int32_t channel = api.open();
    if (channel == rtpatch::kNoChannel) {
        std::fprintf(stderr, "nol-engine: cannot open a build channel\n");
        return kExitFailure;
    }
    api.setPatchVersion(rtpatch::kPatchVersion);
    api.setFormat(channel, rtpatch::kFormat);
    int32_t code = api.writeHeader(channel, diffPath.c_str(), rtpatch::kHeaderFeatures,
                                   rtpatch::kHeaderChecksumWidth, rtpatch::kHeaderReserved, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    // A failed header skips the comparison, and its code is carried on to the report at the end.
    if (code == 0) {
        code = api.compareFiles(
            channel, options.progress ? PrintProgress : nullptr, diffPath.c_str(), &systems,
            entry.c_str(), rtpatch::kCompareReservedMinusOne, rtpatch::kCompareReservedMinusOne,
            rtpatch::kCompareReservedZero, nullptr, nullptr, rtpatch::kCompareReservedZero,
            rtpatch::kCompareReservedZero, options.options);
    }
    // Messages are fetched by channel, so this comes before the close; it also runs after a
    // success, since a build that worked may have warnings.
    api.PrintMessages(channel);
    int32_t closed = api.close(channel);
    // Only this code earns a second attempt, after one second. Whatever the second close returns
    // is final.
    if (closed == rtpatch::Value(rtpatch::BuildCode::kCloseRetry)) {
        nol::platform::Sleep(1000);
        closed = api.close(channel);
    }
    // A close failure is reported only when the build itself succeeded; otherwise the build's code
    // is the one printed.
    if (code == 0 && closed != 0) {
        std::fprintf(stderr, "nol-engine: closing the build channel gave %d\n", closed);
        return kExitFailure;
    }
    if (code != 0) {
        std::fprintf(stderr, "nol-engine: build failed with code %d\n", code);
        return kExitFailure;
    }
    return 0;
}

// Callback for a listing. The entry name goes to standard output, apart from the diagnostics on
// standard error, so a script can capture it. Each message also needs its answer: "ANSI" for the
// code page, null for the one id that expects it, otherwise an empty string.
const char *ListMessage(uint32_t id, const char *text) {
    if (id == rtpatch::kMessageEntryName) std::printf("%s\n", text);
    if (id == rtpatch::kMessageCodePage) return "ANSI";
    if (id == rtpatch::kMessageAnsweredNull) return nullptr;
    return "";
}

// Gives the same answers as ListMessage but prints nothing, for use while applying.
const char *QuietMessage(uint32_t id, const char *) {
    if (id == rtpatch::kMessageCodePage) return "ANSI";
    if (id == rtpatch::kMessageAnsweredNull) return nullptr;
    return "";
}

// An empty module gives null without a lookup, so List and Apply need a single null test; Load has
// already reported the cause.
rtpatch::Apply32WFn ResolveApply(const nol::platform::LibraryModule &lib) {
    return lib ? rtpatch::FindApplyEntryPoint(Lookup(lib)) : nullptr;
}

int List(const Options &options) {
    if (options.positional.size() != 1) return kExitUsage;
    const nol::platform::LibraryModule lib = Load(options.engine / rtpatch::kApplyLibraryName);
    const rtpatch::Apply32WFn apply = ResolveApply(lib);
    if (apply == nullptr) return kExitFailure;
    // The pair -j -i selects the listing, and the quotes let the path hold blanks.
    const String line =
        Wide(" -NoPathSearch -NOALLOWSPLIT -j -i \"") + Wide(options.positional[0]) + Wide("\"");
    const int32_t code = apply(line.c_str(), ListMessage, 0);
    if (code != 0) std::fprintf(stderr, "nol-engine: listing failed with code %d\n", code);
    return code == 0 ? 0 : kExitFailure;
}

// The build-time names of the old and the new file, read from the header.
bool ReadNames(const fs::path &patch, nol::diff::DifferenceHeader *header) {
    // Reads in two steps, because the prefix tells how long the header is. The resize keeps the 8
    // bytes already read and the rest lands behind them: a header of 100 bytes needs 92 more.
    std::ifstream in(patch, std::ios::binary);
    std::vector<uint8_t> bytes(nol::diff::kPrefixBytes);
    uint32_t size = 0;
    if (!in.read(reinterpret_cast<char *>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size())) ||
        nol::diff::ReadPrefix(bytes, &size) != nol::diff::ParseStatus::kOk) {
        return false;
    }
    bytes.resize(size);
    return in.read(reinterpret_cast<char *>(bytes.data() + nol::diff::kPrefixBytes),
                   static_cast<std::streamsize>(size - nol::diff::kPrefixBytes)) &&
           nol::diff::ParseHeader(bytes, header) == nol::diff::ParseStatus::kOk;
}

// Puts OLD into `stage` under `name`, as cheaply as the file system allows.
bool StageOldFile(const fs::path &old, const fs::path &staged) {
    // Hard link, symbolic link and copy are tried in that order, each after the one before has
    // failed, for instance when a hard link would cross file systems. The error_code overloads
    // report failure without throwing.
    std::error_code ec;
    fs::create_hard_link(old, staged, ec);
    if (!ec) return true;
    // A relative target would be resolved from the link's own folder rather than the current one,
    // hence the absolute path.
    fs::create_symlink(fs::absolute(old), staged, ec);
    if (!ec) return true;
    return fs::copy_file(old, staged, ec);
}

// The engine is given a folder, not a file, and finds the old file there by its recorded name. OLD
// is therefore staged under header.oldName in a private folder, the result is picked up there
// under header.newName, and a rename moves it to OUT.
int Apply(const Options &options) {
    if (options.positional.size() != 3) return kExitUsage;
    const fs::path old = options.positional[0];
    const fs::path patch = options.positional[1];
    const fs::path out = options.positional[2];
    nol::diff::DifferenceHeader header;
    const nol::platform::LibraryModule lib = Load(options.engine / rtpatch::kApplyLibraryName);
    const rtpatch::Apply32WFn apply = ResolveApply(lib);
    if (apply == nullptr) return kExitFailure;
    // An unreadable header is left for the engine to report with its own code.
    if (!ReadNames(patch, &header)) header.oldName = nol::Widen("old");

    std::error_code ec;
    // The folder sits beside OUT so that the final rename stays within one folder tree, and the
    // process id keeps parallel runs apart. For a bare "out.bin" parent_path would be empty
    // without fs::absolute.
    const fs::path stage = fs::absolute(out).parent_path() /
                           (".nol-engine-" + std::to_string(nol::platform::CurrentProcessId()));
    // Clears what an earlier run with the same process id may have left. Its error needs no check:
    // create_directory also returns false for a folder that still exists, which ends the run.
    fs::remove_all(stage, ec);
    if (!fs::create_directory(stage, ec)) {
        std::fprintf(stderr, "nol-engine: cannot create %s\n", stage.string().c_str());
        return kExitFailure;
    }
    // Stays a failure until the rename succeeds, so every branch below can fall through to the
    // cleanup.
    int status = kExitFailure;
    if (!StageOldFile(old, stage / PathOf(header.oldName))) {
        std::fprintf(stderr, "nol-engine: cannot stage %s\n", old.string().c_str());
    } else {
        const String line = Wide(" -NoPathSearch -NOALLOWSPLIT \"") + Wide(stage) + Wide("\" \"") +
                            Wide(patch) + Wide("\"");
        const int32_t code = apply(line.c_str(), QuietMessage, 0);
        if (code != 0) {
            std::fprintf(stderr, "nol-engine: apply failed with code %d\n", code);
        } else {
            fs::rename(stage / PathOf(header.newName), out, ec);
            if (ec) std::fprintf(stderr, "nol-engine: cannot write %s\n", out.string().c_str());
            status = ec ? kExitFailure : 0;
        }
    }
    // Removing the folder deletes the staged link or copy, not OLD itself, as remove_all does not
    // follow symbolic links. An error here leaves the status as it is.
    fs::remove_all(stage, ec);
    return status;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: nol-engine build OLD NEW PATCH [--options N] [--entry NAME] "
                 "[--engine DIR] [--progress]\n"
                 "       nol-engine apply OLD PATCH OUT [--engine DIR]\n"
                 "       nol-engine list PATCH [--engine DIR]\n");
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    // The count is tested first because argv[1] is read below as the command.
    if (argc < 2 || !ParseArguments(argc, argv, &options)) {
        Usage();
        return kExitUsage;
    }
    const std::string command = argv[1];
    // An unknown command leaves this value in place, so it ends like a wrong number of paths:
    // usage text and status 2.
    int status = kExitUsage;
    if (command == "build") status = Build(options);
    if (command == "apply") status = Apply(options);
    if (command == "list") status = List(options);
    if (status == kExitUsage) Usage();
    return status;
}
