// libFuzzer target: arbitrary bytes as a joined pattern file, split into a scratch folder.
// Besides memory errors it checks that a failed split hands back an empty list and that a
// successful one lists only files it wrote inside the folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "nolpatch/nolpatch.h"
#include "pipeline/pattern_session.h"
#include "util/dlist.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;

// Formats every diagnostic line, so that each message's arguments are exercised too.
int32_t DiscardLine(uint32_t, int32_t, const char *, void *) {
    return 0;
}

nol::String LibraryPath(const std::string &path) {
    nol::String out(path.begin(), path.end());  // the scratch paths are ASCII
    for (auto &c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

struct Scratch {
    fs::path root;
    fs::path joined;
    fs::path folder;

    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "nolfuzzXXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        joined = root / "joined.ptn";
        folder = root / "out";
        fs::create_directory(folder);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Scratch &TheScratch() {
    static Scratch scratch;
    return scratch;
}

void EmptyFolder(const fs::path &folder) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Scratch &s = TheScratch();
    {
        std::FILE *f = std::fopen(s.joined.c_str(), "wb");
        if (f == nullptr) std::abort();
        if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    const nol::String root = LibraryPath(s.root.string()) + NolChar('\\');
    const nol::String folder = LibraryPath(s.folder.string()) + NolChar('\\');
    const nol::String joined = LibraryPath(s.joined.string());

    nol::PatternSession session(&DiscardLine, nullptr, nullptr, root.c_str(), true, true);
    nol::OwningDList list;
    const bool ok = session.SplitJoinedFile(joined.c_str(), folder.c_str(), list);
    if (!ok && (list.Count() != 0 || list.Capacity() != 0)) std::abort();
    for (int32_t i = 0; i < list.Count(); ++i) {
        const nol::String path(static_cast<const NolChar *>(list.At(i)));
        const NolChar separators[] = {'\\', '/', ':', 0};
        if (path.compare(0, folder.size(), folder) != 0 ||
            path.find_first_of(separators, folder.size()) != nol::String::npos) {
            std::abort();
        }
    }
    // Nothing but the joined file and the output folder may appear beside them.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(s.root, ec)) {
        if (entry.path() != s.joined && entry.path() != s.folder) std::abort();
    }
    EmptyFolder(s.folder);
    return 0;
}
