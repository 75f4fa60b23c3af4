// PatternSession: the per-call object of the pipelines. It carries the host's callback and user
// data, the two build switches, the library and temporary folders and the stored result code,
// and it owns nothing on the heap.
#pragma once

#include <cstdint>

#include "nolpatch/nolpatch.h"
#include "util/log.h"
#include "util/text.h"

namespace nol {

class DList;
struct FileIdentity;
class RtPatchAdapter;

// The code a pipeline stores after a failed engine call: the adapter's own, or ERR_GENERIC when
// the adapter stored none.
int32_t AdapterFailureCode(const RtPatchAdapter &adapter);

// Prefixes of the working files in the temporary folder; four characters each. Spelled as unit
// arrays so that they hold for both forms of NolChar.
inline constexpr NolChar kOldWorkingPrefix[] = {'~', 'r', 'o', '_', 0};
inline constexpr NolChar kNewWorkingPrefix[] = {'~', 'r', 'n', '_', 0};
// The joined working files.
inline constexpr NolChar kJoinedOldName[] = {'~', 'r', 'o', '_', 'o', 'l',
                                             'd', '.', 'p', 't', 'n', 0};
inline constexpr NolChar kJoinedNewName[] = {'~', 'r', 'n', '_', 'n', 'e',
                                             'w', '.', 'p', 't', 'n', 0};

class PatternSession {
  public:
    // Both folders are copied (at most 260 characters), '/' turned into '\' and a '\' appended
    // unless present; a null or empty folder stays empty.
    PatternSession(UserCallback hostCallback, void *hostUserData, const NolChar *libraryFolder,
                   const NolChar *temporaryFolder, bool optionA, bool optionB);

    PatternSession(const PatternSession &) = delete;
    PatternSession &operator=(const PatternSession &) = delete;

    UserCallback callback() const { return callback_; }
    void *userData() const { return userData_; }
    bool compareOptionA() const { return compareOptionA_; }
    bool compareOptionB() const { return compareOptionB_; }
    const NolChar *libFolder() const { return libFolder_; }
    const NolChar *tempFolder() const { return tempFolder_; }
    int32_t resultCode() const { return resultCode_; }

    // Writes one diagnostic line through the host's callback (a format without arguments is
    // written as it stands).
    template <class... Args>
    void Log(int32_t level, const char *format, Args... args) const {
        if constexpr (sizeof...(Args) == 0) {
            LogMessage(callback_, userData_, level, "%s", format);
        } else {
            LogMessage(callback_, userData_, level, format, args...);
        }
    }

    // The one error step of the pipelines: writes one LOG_ERROR line and stores `code`. False,
    // so that a failing step ends with `return s.Fail(...)`.
    template <class... Args>
    bool Fail(int32_t code, const char *format, Args... args) {
        Log(LOG_ERROR, format, args...);
        resultCode_ = code;
        return false;
    }
    // The same after a callee that may have stored a more precise code itself
    // (CryptPatternFile, SplitJoinedFile, the adapter): that code is kept.
    template <class... Args>
    bool FailKeepingCode(int32_t code, const char *format, Args... args) {
        Log(LOG_ERROR, format, args...);
        if (resultCode_ == ERR_SUCCESS) resultCode_ = code;
        return false;
    }
    // A failure line of a step that leaves the code to its caller.
    template <class... Args>
    bool FailLine(const char *format, Args... args) const {
        Log(LOG_ERROR, format, args...);
        return false;
    }

    // Sets the stored result code.
    void StoreCode(int32_t code) { resultCode_ = code; }
    // Sets it only while it is still ERR_SUCCESS, so that the code a failing step stored itself
    // (CryptPatternFile, SplitJoinedFile) is kept.
    void StoreCodeUnlessSet(int32_t code) {
        if (resultCode_ == ERR_SUCCESS) resultCode_ = code;
    }

    // True when tempFolder + prefix + name stays within 259 characters; otherwise writes "The temp
    // folder name(..) plus file name(..) is too long.", stores ERR_GENERIC and gives false.
    bool CheckWorkingPath(const NolChar *prefix, const NolChar *name);
    // The same for tempFolder + fileName (one of the joined working files).
    bool CheckJoinedPath(const NolChar *fileName);

    // Appends a copy of the working path `path` to `list`. A copy that cannot be made writes
    // "Can not allocate memory for duplication filename [..]." and stores ERR_OUT_OF_MEMORY; a
    // list that cannot grow writes `appendFailedFormat` (with the path) and stores ERR_GENERIC.
    bool AppendWorkingPath(DList &list, const NolChar *path, const char *appendFailedFormat);

    // Reads sourcePath whole, encrypts (plain -> encrypted pattern file) or decrypts it and
    // writes the result to destinationPath. On failure writes one LOG_ERROR line, stores its code
    // (cleared for a file that does not convert, so the caller stores the code that fits) and
    // gives false; no destination is created before the conversion succeeded. `written` (may be
    // null) receives the size and CRC-32 of the bytes written, set only once all of them reached
    // the destination (flushed, for an encrypted one) and it closed cleanly.
    bool CryptPatternFile(const NolChar *sourcePath, const NolChar *destinationPath, bool encrypt,
                          FileIdentity *written = nullptr);

    // Joins the working files of `list` into `joinedPath` (sorted and with lower-cased names when
    // asked).
    bool JoinPatternFiles(DList &list, const NolChar *joinedPath, bool sortList, bool lowerNames);
    // Splits `joinedPath` into files in `folder`, listing their paths in `list`.
    bool SplitJoinedFile(const NolChar *joinedPath, const NolChar *folder, DList &list);
    // The apply pipeline: old set in srcFolder + diffFile -> new encrypted set in dstFolder;
    // with removeDropped the old set's files that the new set lacks leave dstFolder in the same
    // commit.
    bool ApplyDifference(const NolChar *srcFolder, const NolChar *diffFile,
                         const NolChar *dstFolder, bool removeDropped = false);
    // The build pipeline: two sets -> one difference file.
    bool BuildDifference(DList &oldList, DList &newList, const NolChar *diffFile);
    // The hash pipeline: the digest of a set's decrypted content into buf.
    bool HashPatternSet(DList &list, char *buf, int32_t bufLen);

  private:
    UserCallback callback_;
    bool compareOptionA_;
    bool compareOptionB_;
    void *userData_;
    NolChar libFolder_[kPathUnits];
    NolChar tempFolder_[kPathUnits];
    int32_t resultCode_;
};

}  // namespace nol
