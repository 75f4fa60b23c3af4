// The return codes of the engine's entry points, one meaning each. The pattern library tells
// some of them apart (see FORMAT.md, "Return codes"); the rest reach it as a generic failure.
#pragma once

#include <cstdint>

namespace nol::diff {

// RTPatchBuild* results.
enum class BuildCode : int32_t {
    kOk = 0,
    kBadArgument = 1,         // null pointer, wrong record size, an argument value not accepted
    kUnknownChannel = 2,      // the channel is not open
    kReadFailed = 3,          // the old or the new file cannot be opened or read
    kOutOfOrder = 4,          // compare before the header, or a second compare on one channel
    kFileCount = 5,           // not exactly one old and one new file
    kUnsupportedValue = 6,    // header values, patch version or format other than the accepted
    kUnsupportedOptions = 7,  // option bits other than 0x200 and 5
    kFileTooLarge = 8,        // the old or the new file is larger than kMaxContentSize
    kBadName = 10,            // entry name or file name that the difference file cannot carry
    kCreateFailed = 15,       // the difference file cannot be created (temporary name)
    kWriteFailed = 16,        // writing the difference file failed
    kOutOfMemory = 19,
    kInternal = 20,      // the delta core failed unexpectedly
    kRenameFailed = 35,  // the finished file could not be renamed into place
    kCloseRetry = -2,    // close did not finish yet (rename failed); call close again
    kCancelled = -3,     // the progress function asked to stop
};

// RTPatchApply32W results.
enum class ApplyCode : int32_t {
    kOk = 0,
    kBadCommandLine = 1,  // null, overlong or malformed command line; null message function
    kOldMissing = 4,      // the old file is not in the folder
    kDiffMissing = 6,     // the difference file does not exist
    kReadFailed = 7,      // the old or the difference file exists but cannot be opened or read
    kDiffCorrupt = 8,     // malformed difference file, or its payload does not give the new file
    kUnsupportedVersion = 9,  // a difference file of a format version or feature set not known
    kWriteFailed = 18,        // the new file cannot be created or written (temporary name)
    kOutOfMemory = 19,
    kInternal = 20,      // an unexpected failure inside the engine
    kRenameFailed = 29,  // the new file could not be renamed into place
    kOldMismatch = 36,   // the old file's size or strong hash differs from the build's
};

constexpr int32_t Value(BuildCode code) {
    return static_cast<int32_t>(code);
}
constexpr int32_t Value(ApplyCode code) {
    return static_cast<int32_t>(code);
}

}  // namespace nol::diff
