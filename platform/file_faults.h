// The test switch of FailFileOperationAt, shared by both platforms: every file operation of
// platform.h asks it first, so a test can make the k-th one fail as a full disk would.
#pragma once

#include <cstddef>
#include <cstdio>

namespace nol::platform {

// Counts one file operation; false, with LastError() kErrorDiskFull, when it is the one set to
// fail.
bool FileOperationAllowed();

// For a write that FileOperationAllowed refused: under FailFileOperationShortAt, writes the first
// half of the bytes to `file` before the write fails, LastError() still kErrorDiskFull.
void WriteShortBeforeFailing(std::FILE *file, const void *data, size_t size);

// True once FailFileOperationsFrom's k-th operation has come: the process counts as killed, and
// what it has not handed to the operating system yet (a stream's buffer) is lost.
bool FileOperationsStopped();

}  // namespace nol::platform
