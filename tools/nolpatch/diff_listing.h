// The old files a difference file was built from, read through the library's own engine
// adapter (the same listing an apply starts with).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/nolpatch/host_reporter.h"
#include "tools/nolpatch/text_codec.h"

namespace nolcli {

// Lists the names (UTF-8) into `names`. Returns ERR_SUCCESS, or the result code the adapter
// stored; the adapter's lines go to `reporter`.
int32_t ListOldFiles(const std::string &engineFolder, const String &diff, HostReporter &reporter,
                     std::vector<std::string> *names);

// The size of the new joined file a difference file makes, read from its header (see
// diffengine/FORMAT.md); empty when the file does not start as a difference file does.
std::optional<uint64_t> NewJoinedSize(const std::string &diffPath);

}  // namespace nolcli
