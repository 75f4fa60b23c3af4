// Helpers shared by the POSIX files of the platform layer: error codes from errno and the
// operating-system form of a path (and, for every entry point, WithoutThrowing).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/without_throwing.h"

namespace nol::platform::posix {

// Win32 codes that only this layer produces; callers see them as "some other failure".
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorFilenameTooLong = 206;
inline constexpr uint32_t kErrorInvalidFlags = 1004;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;

uint32_t ErrorFromErrno(int error);
void SetLastErrorFromErrno();

bool Exists(const std::string &osPath);

// The last error after a call on `osPath` failed with `error`. As on Windows, a missing name is a
// missing file only when its folder exists, and a missing path otherwise.
void SetLastErrorForPath(int error, const std::string &osPath);

size_t Length(const NolChar *text);

// The name the operating system sees: UTF-8, '/' for '\', trailing dots of the last step dropped.
// Null (kErrorInvalidParameter) for a null path.
std::optional<std::string> OsPath(const NolChar *path);

// A name from the operating system in the library's form.
String FromOsName(const char *name);

uint32_t AttributesOf(const struct stat &info, bool writable);

}  // namespace nol::platform::posix
