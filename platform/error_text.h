// What the tool says about a failed file operation: the system's own words for an error code
// (strerror, FormatMessageW) and, for a full disk, the space left on the volume. Paths are UTF-8.
//
// POSIX: platform/posix/error_text.cpp; Windows: platform/win32/error_text.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nol::platform {

// The system's text for `code`, a LastError() value ("No space left on device", "There is not
// enough space on the disk"), without a final full stop; "error <code>" when the system has none.
std::string SystemErrorText(uint32_t code);

// The bytes free to this user on the volume that holds `folder`; empty when the system does not
// say.
std::optional<uint64_t> FreeDiskSpace(const std::string &folder);

}  // namespace nol::platform
