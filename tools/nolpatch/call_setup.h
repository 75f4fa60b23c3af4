// What every library call of the tool needs first: UTF-16 paths from the command line, the
// engine folder and the folder for working files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/tool_files.h"
#include "tools/nolpatch/argument_checks.h"
#include "tools/nolpatch/command_line.h"
#include "tools/nolpatch/console.h"
#include "tools/nolpatch/file_system.h"
#include "tools/nolpatch/text_codec.h"

namespace nolcli {

// `path` as the library takes it (UTF-16; relative paths stay relative, the library resolves
// them against the current folder). A refusal when it is not valid UTF-8.
std::optional<Refusal> LibraryPath(const std::string &role, const std::string &path, String *out);

// The engine folder: --engine, else `operand` if given, else the default one. A refusal when no
// default engine folder exists.
std::optional<Refusal> EngineFolder(const CommandLine &line, const std::string *operand,
                                    std::string *folder);

// The folder for working files: a new private folder in --temp DIR (checked) or in the
// system's folder for temporary files, removed with the object and, if the tool is killed, by
// its supervising process. It carries a mark of the run for as long as the run lives, so that
// when both processes are killed at once the next run finds the folder dead and removes it.
class WorkingFolder {
  public:
    // `sets`: the set folders that --temp must not be.
    std::optional<Refusal> Prepare(const CommandLine &line,
                                   const std::vector<const SetListing *> &sets);
    const String &libraryPath() const { return wide_; }
    const std::string &path() const { return own_.path(); }

  private:
    PrivateFolder own_;
    nol::platform::RunMark mark_;  // after own_: let go before the folder is removed
    String wide_;
};

}  // namespace nolcli
