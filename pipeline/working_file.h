// Creation of the files the pipelines write: never through a link, never over a file that is
// there, owner-only where the content is decrypted.
#pragma once

#include <cstdio>

#include "platform/platform.h"

namespace nol {

// A working file in the temporary folder, which the operation holds for its whole run: a
// leftover of the same name (a link itself, never what it points to) is removed first, then the
// file is created new and owner-only.
inline std::FILE *CreateWorkingFile(const NolChar *path) {
    platform::DeleteFile(path);
    return platform::CreateNewFile(path, platform::FileContent::kPrivate);
}

}  // namespace nol
