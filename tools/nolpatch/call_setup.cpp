#include "tools/nolpatch/call_setup.h"

#include <vector>

namespace nolcli {

std::optional<Utf16> LibraryPath(const std::string &path, Console &console) {
    std::optional<Utf16> wide = Utf8ToUtf16(path);
    if (!wide) console.Diagnostic("error: the path '" + path + "' is not valid UTF-8");
    return wide;
}

std::optional<Utf16> EngineFolder(const CommandLine &line, const std::string *operand,
                                  Console &console) {
    if (line.engine) return LibraryPath(*line.engine, console);
    if (operand != nullptr) return LibraryPath(*operand, console);
    std::vector<fs::path> looked;
    const fs::path folder = DefaultEngineFolder(&looked);
    if (folder.empty()) {
        std::string places;
        for (const auto &place : looked) places += (places.empty() ? "" : ", ") + place.string();
        console.Diagnostic("error: no difference engine found (looked in: " + places +
                           "); name its folder with --engine DIR");
        return std::nullopt;
    }
    return LibraryPath(folder.string(), console);
}

bool WorkingFolder::Prepare(const CommandLine &line, Console &console) {
    if (line.temp) {
        std::optional<Utf16> wide = LibraryPath(*line.temp, console);
        if (!wide) return false;
        path_ = *wide;
        return true;
    }
    std::string error;
    if (!own_.Create(&error)) {
        console.Diagnostic("error: " + error);
        return false;
    }
    std::optional<Utf16> wide = LibraryPath(own_.path().string(), console);
    if (!wide) return false;
    path_ = *wide;
    return true;
}

}  // namespace nolcli
