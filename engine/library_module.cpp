/*
 * Joins folder and file name into one path and loads it; a null folder counts as empty, leaving
 * the bare name.
 */
#include "engine/library_module.h"

#include "util/text.h"

namespace nol {

platform::LibraryModule LoadEngineLibrary(const NolChar *folder, const char *fileName) {
    String path(folder != nullptr ? folder : NOL_TEXT(""));
    if (!path.empty() && !platform::IsPathSeparator(path.back())) path.push_back(NOL_TEXT('\\'));
    path += Widen(fileName);
    return platform::LibraryModule(platform::LoadLibrary(path.c_str()));
}

}  // namespace nol
