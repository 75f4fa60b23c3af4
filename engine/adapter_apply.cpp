// RtPatchAdapter: listing the old file names of a difference file and applying it.
#include <algorithm>
#include <new>

#include "engine/code_page_guard.h"
#include "engine/rtpatch_adapter.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

constexpr size_t kFolderChars = 260;
constexpr int kEntryNameUnits = 1024;
// Stands in for a null text pointer where a string is built.
constexpr NolChar kEmptyText[1] = {0};

}  // namespace

// Turns an engine failure into the library's error code. Several engine codes mean a missing old
// file, so that list is searched before the switch. Codes not listed become ERR_GENERIC, and
// callers test for 0 themselves before coming here.
int32_t ApplyResultCode(int32_t engineCode) {
    using rtpatch::ApplyCode;
    for (const int32_t oldMissing : rtpatch::kOldMissingCodes) {
        if (engineCode == oldMissing) return ERR_SOURCE_NOT_EXIST;
    }
    switch (static_cast<ApplyCode>(engineCode)) {
        case ApplyCode::kDiffMissing:
            return ERR_DIFF_NOT_EXIST;
        // The old file was there, but a file could not be read, written or put in place.
        case ApplyCode::kReadFailed:
        case ApplyCode::kWriteFailed:
        case ApplyCode::kRenameFailed:
            return ERR_DISK_ACCESS;
        // A difference file of a version this engine does not know is as unusable as a damaged
        // one.
        case ApplyCode::kDiffCorrupt:
        case ApplyCode::kUnsupportedVersion:
            return ERR_DIFF_NOT_VALID;
        case ApplyCode::kOldMismatch:
            return ERR_SOURCE_MISMATCH;
        default:
            return ERR_GENERIC;
    }
}

// The answers that listing and applying share. The text is not used, so an apply leaves the stored
// entry name alone.
const char *RtPatchAdapter::applyCallback(uint32_t id, const char * /*text*/) {
    if (id == rtpatch::kMessageCodePage) return "ANSI";
    if (id == rtpatch::kMessageAnsweredNull) return nullptr;
    return "";
}

// The callback receives no context pointer, so the entry name travels through EngineState to
// getFilenameFromDiffEntry, which reads it after the engine returns. Other messages get the shared
// answers.
const char *RtPatchAdapter::listingCallback(uint32_t id, const char *text) {
    if (id != rtpatch::kMessageEntryName) return applyCallback(id, text);
    char *target = EngineState().entryNameText;
    size_t n = 0;
    if (text != nullptr) {
        // The bound keeps one byte for the terminator and cuts longer text: with room for 4 bytes,
        // "abcde" would be stored as "abc". Null text stores an empty name.
        for (; n + 1 < kEntryNameTextBytes && text[n] != '\0'; ++n) target[n] = text[n];
    }
    target[n] = '\0';
    return "";
}

// Splits a list at each ';' and turns '/' into '\'. For example, "a/b;c;" gives "a\b" and "c",
// while "a;;b" gives three names with an empty one in the middle. Null or empty text gives no
// names and still succeeds.
bool RtPatchAdapter::parseEntryName(const NolChar *text, std::vector<String> *names) {
    names->clear();
    try {
        const StringView all(text != nullptr ? text : kEmptyText);
        // Names collect here first and are moved out only when complete, so a failed allocation
        // cannot leave the caller half a list.
        std::vector<String> parsed;
        size_t start = 0;
        // The index runs one past the last character, so that the end of the text closes the last
        // name as a ';' would.
        for (size_t i = 0; i <= all.size(); ++i) {
            const bool atEnd = i == all.size();
            if (!atEnd && all[i] != NOL_TEXT(';')) continue;
            // The text after the last ';' is a name only when it is not empty.
            if (atEnd && start == i) break;
            String name(all.substr(start, i - start));
            std::replace(name.begin(), name.end(), static_cast<NolChar>(NOL_TEXT('/')),
                         static_cast<NolChar>(NOL_TEXT('\\')));
            parsed.push_back(std::move(name));
            start = i + 1;
        }
        *names = std::move(parsed);
        return true;
    } catch (const std::bad_alloc &) {
        names->clear();
        return false;
    }
}

// Makes the engine call for both listing and applying. The guard is built before the call and
// checked after it, but only if the engine returned normally; an exception logs the caller's line
// and gives -1, which callers treat like any other nonzero code.
int32_t RtPatchAdapter::runApply(rtpatch::Apply32WFn apply, const String &commandLine,
                                 rtpatch::MessageFn messages, const char *exceptionLine) {
    const CodePageGuard guard(callback_, userData_);
    const NolChar *command = commandLine.c_str();
    int32_t code = -1;
    if (!CallEngine(guard, [&] { code = apply(command, messages, 0); })) {
        log(LOG_ERROR, exceptionLine);
        return -1;
    }
    guard.check(kApplyLines);
    return code;
}

// True means that the engine finished the listing, not that names were found. A name that cannot
// be converted or parsed still returns true with ERR_GENERIC in errorCode_ and an empty list, so a
// caller has to look at both.
bool RtPatchAdapter::getFilenameFromDiffEntry(const NolChar *diffPath, std::vector<String> *names) {
    names->clear();
    if (!loadApplyLibrary()) return false;
    const rtpatch::Apply32WFn apply = resolveApply();
    if (apply == nullptr) return false;
    NolChar prepared[kPreparedPathUnits];
    if (!prepareDiffPath(diffPath, prepared)) return false;
    const String commandLine =
        Widen(" -NoPathSearch -NOALLOWSPLIT -j -i \"") + prepared + Widen("\"");
    if (!commandLineFits(commandLine)) return false;
    LogMessage(callback_, userData_, LOG_INFO, "RTPatchApply32W: cmd: %s",
               WideToAnsi(commandLine.c_str()).text());

    // A listing in which the engine sends no entry name finds none, rather than the names of an
    // earlier difference file.
    char *entryName = EngineState().entryNameText;
    entryName[0] = '\0';
    const int32_t code = runApply(apply, commandLine, &listingCallback,
                                  "exception caught from RTPatch, get new filename fail.");
    LogMessage(callback_, userData_, LOG_INFO, "RTPatch returns (%d)", code);
    if (code != 0) {
        errorCode_ = ApplyResultCode(code);
        return false;
    }

    NolChar wide[kEntryNameUnits];
    // The length of -1 makes the conversion run to the terminator, which the callback writes in
    // every case.
    if (platform::AnsiToWide(entryName, -1, wide, kEntryNameUnits) == 0) {
        LogMessage(callback_, userData_, LOG_ERROR, "Filename(%s) convert to wide char failed!",
                   entryName);
        errorCode_ = ERR_GENERIC;
        return true;
    }
    if (!parseEntryName(wide, names)) {
        LogMessage(callback_, userData_, LOG_ERROR, "Parse entry name[%s] failed!", entryName);
        errorCode_ = ERR_GENERIC;
        return true;
    }
    errorCode_ = ERR_SUCCESS;
    log(LOG_INFO, "getFilenameFromDiffEntry succeeded!");
    return true;
}

// Applies the difference file inside the folder, where the engine finds the old file. Each
// preparation step returns before the engine runs, so the folder is untouched unless the library,
// the paths and the command line were all accepted.
bool RtPatchAdapter::applyDiffFile(const NolChar *diffPath, const NolChar *folder) {
    if (!loadApplyLibrary()) return false;
    const rtpatch::Apply32WFn apply = resolveApply();
    if (apply == nullptr) return false;
    log(LOG_INFO, " All entry points in rtpatch apply dll were located. Now apply patch.");

    // A folder longer than its room is refused, not cut into another folder.
    if (TextLength(folder) > kFolderChars) {
        LogMessage(callback_, userData_, LOG_ERROR, "The folder path [%s] is too long for RtPatch.",
                   WideToAnsi(folder).text());
        errorCode_ = ERR_GENERIC;
        return false;
    }
    String folderCopy(folder != nullptr ? folder : kEmptyText);
    // The folder is put in quotes below, and a backslash right before the closing quote would
    // escape it under the usual Windows argument rules. "c:\game\" therefore goes in as "c:\game";
    // only one backslash is dropped.
    if (!folderCopy.empty() && folderCopy.back() == NOL_TEXT('\\')) folderCopy.pop_back();

    NolChar prepared[kPreparedPathUnits];
    if (!prepareDiffPath(diffPath, prepared)) return false;
    const String commandLine = Widen(" -NoPathSearch -NOALLOWSPLIT \"") + folderCopy +
                               Widen("\" \"") + prepared + Widen("\"");
    if (!commandLineFits(commandLine)) return false;
    LogMessage(callback_, userData_, LOG_INFO, "RTPatchApply32: cmd: %s",
               WideToAnsi(commandLine.c_str()).text());

    const int32_t code = runApply(apply, commandLine, &applyCallback,
                                  "Exception caught from RTPatch, applying patch failed.");
    LogMessage(callback_, userData_, LOG_INFO, "Apply patch file finished. RTPatch returns (%d)",
               code);
    if (code == 0) {
        errorCode_ = ERR_SUCCESS;
        return true;
    }
    errorCode_ = ApplyResultCode(code);
    return false;
}

}  // namespace nol
