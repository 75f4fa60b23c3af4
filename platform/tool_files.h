// Files and folders the command-line tool handles beyond what the library needs: its private
// working folder, the removal of a folder tree, writing into an existing FIFO or device, and the
// path of its own executable. Paths are UTF-8 here, as the tool holds them.
//
// POSIX: platform/posix/tool_files.cpp; Windows: platform/win32/tool_files.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace nol::platform {

// Makes a new folder "<prefix><random>" that only this user can enter: POSIX mkdtemp (mode 0700)
// in `parent`, or in $TMPDIR or /tmp when `parent` is empty; Windows CreateDirectoryW in `parent`
// or GetTempPathW, with an access list that grants the user alone. False, with `error` naming the
// folder and the reason, when it cannot be made.
bool CreatePrivateFolder(const std::string &parent, const std::string &prefix, std::string *path,
                         std::string *error);

// A mark on a private folder that its run is alive, held by this object: an exclusive lock on a
// file "~nolpatch_run.lock" in the folder (POSIX: flock, taken before the file gets that name;
// Windows: the file created and held open without sharing). The operating system ends it with
// the process, so a later run can tell the folder of a run that was killed from a live one's.
class RunMark {
  public:
    RunMark() = default;
    ~RunMark() { Release(); }
    RunMark(const RunMark &) = delete;
    RunMark &operator=(const RunMark &) = delete;

    // Marks `folder` (made by CreatePrivateFolder). False, with `error` set, when it cannot.
    bool Place(const std::string &folder, std::string *error);
    // Lets the mark go (as a kill would); the file stays until the folder is removed.
    void Release();

  private:
    intptr_t handle_ = -1;
};

// Removes what runs that are over left behind: the private folders in `parent` (the system's
// folder for temporary files when it is empty) named `prefix` and six letters or digits as
// CreatePrivateFolder names them, that belong to this user, are not links, and hold a run mark
// that nobody holds. A folder without a mark (another program's, or of a run killed before it
// placed its mark) is left alone. Returns how many were removed.
int RemoveDeadPrivateFolders(const std::string &parent, const std::string &prefix);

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
