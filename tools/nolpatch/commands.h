// The subcommands. Each returns the tool's exit status: a result code 0..12.
#pragma once

#include "tools/nolpatch/command_line.h"
#include "tools/nolpatch/console.h"

namespace nolcli {

int RunBuild(const CommandLine &line, Console &console);
int RunApply(const CommandLine &line, Console &console);
int RunHash(const CommandLine &line, Console &console);
int RunList(const CommandLine &line, Console &console);
int RunCheckEngine(const CommandLine &line, Console &console);
int RunVersion(const CommandLine &line, Console &console);
int RunPack(const CommandLine &line, Console &console);
int RunUnpack(const CommandLine &line, Console &console);
// The channel commands (channel_commands.cpp, publish_command.cpp).
int RunKeygen(const CommandLine &line, Console &console);
int RunPublish(const CommandLine &line, Console &console);
int RunUpdate(const CommandLine &line, Console &console);
int RunVerify(const CommandLine &line, Console &console);

}  // namespace nolcli
