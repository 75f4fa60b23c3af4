#include "pipeline/pattern_session.h"

#include <cstring>

#include "engine/rtpatch_adapter.h"
#include "pipeline/ansi_path.h"
#include "util/dlist.h"
#include "util/log.h"

namespace nol {

namespace {

// Room for 260 characters and the terminator.
constexpr size_t kFolderChars = kPathUnits - 1;

// Copies at most 260 characters, turns '/' into '\' and appends '\' unless the copy is empty or
// already ends in one. The entry points pass folders of at most 259 characters; a longer one
// keeps its 260 characters without the separator rather than overrun the field.
void StoreFolder(NolChar (&field)[kPathUnits], const NolChar *folder) {
    std::memset(field, 0, sizeof field);
    CopyText(field, folder, kFolderChars);
    size_t n = 0;
    for (; field[n] != 0; ++n) {
        if (field[n] == '/') field[n] = '\\';
    }
    if (n != 0 && n < kFolderChars && field[n - 1] != '\\') field[n] = '\\';
}

}  // namespace

PatternSession::PatternSession(UserCallback hostCallback, void *hostUserData,
                               const NolChar *libraryFolder, const NolChar *temporaryFolder,
                               bool optionA, bool optionB)
    : callback_(hostCallback),
      compareOptionA_(optionA),
      compareOptionB_(optionB),
      userData_(hostUserData),
      resultCode_(ERR_SUCCESS) {
    StoreFolder(libFolder_, libraryFolder);
    StoreFolder(tempFolder_, temporaryFolder);
}

bool PatternSession::CheckWorkingPath(const NolChar *prefix, const NolChar *name) {
    if (TextLength(tempFolder_) + TextLength(prefix) + TextLength(name) <= kMaxPathChars) {
        return true;
    }
    const AnsiPath folder(tempFolder_), prefixText(prefix), nameText(name);
    return Fail(ERR_GENERIC, "The temp folder name(%s) plus file name(%s%s) is too long.",
                folder.text(), prefixText.text(), nameText.text());
}

bool PatternSession::CheckJoinedPath(const NolChar *fileName) {
    if (TextLength(tempFolder_) + TextLength(fileName) <= kMaxPathChars) return true;
    const AnsiPath folder(tempFolder_), nameText(fileName);
    return Fail(ERR_GENERIC, "The temp folder name(%s) plus file name(%s) is too long.",
                folder.text(), nameText.text());
}

bool PatternSession::AppendWorkingPath(DList &list, const NolChar *path,
                                       const char *appendFailedFormat) {
    UniqueText copy(DuplicateText(path));
    if (!copy) {
        return Fail(ERR_OUT_OF_MEMORY, "Can not allocate memory for duplication filename [%s].",
                    AnsiPath(path).text());
    }
    if (list.Push(copy.get()) < 0) {
        return Fail(ERR_GENERIC, appendFailedFormat, AnsiPath(path).text());
    }
    copy.release();  // the list owns it now
    return true;
}

int32_t AdapterFailureCode(const RtPatchAdapter &adapter) {
    return adapter.errorCode() == ERR_SUCCESS ? ERR_GENERIC : adapter.errorCode();
}

}  // namespace nol
