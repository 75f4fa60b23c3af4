// The test switch of FailFileOperationAt, shared by both platforms: every file operation of
// platform.h asks it first, so a test can make the k-th one fail as a full disk would.
#pragma once

namespace nol::platform {

// Counts one file operation; false, with LastError() kErrorDiskFull, when it is the one set to
// fail.
bool FileOperationAllowed();

}  // namespace nol::platform
