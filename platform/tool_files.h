// Files and folders the command-line tool handles beyond what the library needs: its private
// working folder, the removal of a folder tree, writing into an existing FIFO or device, and the
// path of its own executable. Paths are UTF-8 here, as the tool holds them.
//
// POSIX: platform/posix/tool_files.cpp; Windows: platform/win32/tool_files.cpp.
#pragma once

#include <cstdio>
#include <string>

namespace nol::platform {

// Makes a new folder "<prefix><random>" that only this user can enter: POSIX mkdtemp (mode 0700)
// in `parent`, or in $TMPDIR or /tmp when `parent` is empty; Windows CreateDirectoryW in `parent`
// or GetTempPathW, with an access list that grants the user alone. False, with `error` naming the
// folder and the reason, when it cannot be made.
bool CreatePrivateFolder(const std::string &parent, const std::string &prefix, std::string *path,
                         std::string *error);

// Removes `path` and, when it is a folder, everything in it. A link is removed, never followed,
// so nothing outside the tree is touched. True when nothing is left at `path` (also when nothing
// was there).
bool RemoveTree(const std::string &path);

// Opens an existing file that is not a regular file (a FIFO, a terminal, a device) for writing,
// without creating or truncating anything: the tool writes into such outputs instead of
// replacing them. Null, with `error` set, when it cannot be opened.
std::FILE *OpenExistingForWriting(const std::string &path, std::string *error);

// The full path of the running executable (/proc/self/exe, GetModuleFileNameW); empty when the
// system does not say.
std::string ExecutablePath();

}  // namespace nol::platform
