// What every library call of the tool needs first: UTF-16 paths from the command line, the
// engine folder and the folder for working files.
#pragma once

#include <optional>
#include <string>

#include "tools/nolpatch/command_line.h"
#include "tools/nolpatch/console.h"
#include "tools/nolpatch/file_system.h"
#include "tools/nolpatch/text_codec.h"

namespace nolcli {

// `path` as the library takes it (UTF-16; relative paths stay relative, the library resolves
// them against the current folder). Reports and gives nothing when it is not valid UTF-8.
std::optional<Utf16> LibraryPath(const std::string &path, Console &console);

// The engine folder: --engine, else `operand` if given, else the default one. Reports and
// gives nothing when no default engine folder exists.
std::optional<Utf16> EngineFolder(const CommandLine &line, const std::string *operand,
                                  Console &console);

// The folder for working files: --temp, else a new private folder removed with the object.
class WorkingFolder {
  public:
    // False (reported) when the private folder cannot be made.
    bool Prepare(const CommandLine &line, Console &console);
    const Utf16 &path() const { return path_; }

  private:
    PrivateTempFolder own_;
    Utf16 path_;
};

}  // namespace nolcli
