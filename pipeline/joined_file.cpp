// PatternSession::JoinPatternFiles and PatternSession::SplitJoinedFile: the working files of a
// set to one joined pattern file and back. Each file moves in one piece: into the joined file
// through one buffer of its own size, out of it straight from the mapped joined file.
#include "pipeline/joined_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "common/checked_reader.h"
#include "pipeline/ansi_path.h"
#include "pipeline/pattern_session.h"
#include "pipeline/working_file.h"
#include "platform/platform.h"
#include "util/dlist.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace nol {
namespace {

// Packs the working files of a set into one joined file and unpacks such a file again. The layout
// is a count, then for each record its index, name length, name bytes, data length and data bytes,
// with each number written as four bytes, lowest first. Joiner writes the fields in this order and
// Splitter reads them back in the same order, so a change to one needs the same change in the
// other. On the way in a name loses its working prefix, and on the way out it gets the prefix of
// the new side.
bool WriteInt32(std::FILE *file, int32_t value) {
    // Shifting the unsigned value is well defined for negative numbers too; 258 is written as 2,
    // 1, 0, 0.
    const auto v = static_cast<uint32_t>(value);
    const unsigned char bytes[kJoinedFieldBytes] = {
        static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return platform::WriteFile(file, bytes, sizeof bytes);
}

// A record name must stay inside the folder it is split into.
bool HoldsPathCharacter(const NolChar *name) {
    for (const NolChar *p = name; *p; ++p) {
        if (*p == NOL_TEXT('\\') || *p == NOL_TEXT('/') || *p == NOL_TEXT(':')) return true;
    }
    return false;
}

// Closes a stream that was written and tells whether every buffered byte reached the file.
bool CloseWritten(platform::UniqueFile &file) {
    return platform::CloseFile(file.release());
}

// Writes one joined file and is used once. It stops at the first failure with a log line and
// leaves the partial file in place; BuildRun and HashRun delete it in their clean-up.
class Joiner {
  public:
    Joiner(const PatternSession &session, const NolChar *joinedPath)
        : session_(session), joinedPath_(joinedPath), joinedText_(joinedPath) {}

    bool Run(DList &list, bool lowerNames) {
        joined_.reset(CreateWorkingFile(joinedPath_));
        if (!joined_) {
            return session_.FailLine("Can not open file(%s) for write.", joinedText_.text());
        }
        const int32_t count = list.Count();
        if (!WriteInt32(joined_.get(), count)) {
            return session_.FailLine("Write the number of files(%d) to file(%s) failed.", count,
                                     joinedText_.text());
        }
        for (int32_t i = 0; i < count; ++i) {
            if (!WriteRecord(i, static_cast<const NolChar *>(list.At(i)), lowerNames)) return false;
        }
        // Write errors of buffered bytes only show when the file is closed.
        if (!CloseWritten(joined_)) {
            return session_.FailLine("Write file(%s) failed.", joinedText_.text());
        }
        return true;
    }

  private:
    // A record for a 3-byte file named ab.txt takes 21 bytes: index 4, name length 4, name 6, data
    // length 4, data 3.
    bool WriteRecord(int32_t index, const NolChar *path, bool lowerNames) {
        if (!WriteInt32(joined_.get(), index)) {
            return session_.FailLine("Write file index(%d) to file(%s) failed.", index,
                                     joinedText_.text());
        }
        String name;
        if (!RecordName(path, lowerNames, &name)) return false;
        char converted[kJoinNameBytes];
        // The result counts the terminator, so ab.txt gives 7 and a stored length of 6. A result
        // of 0 or less, as for a name that does not fit the buffer, ends the join.
        const int written = platform::WideToAnsi(platform::kCompositeCheck, name.c_str(), -1,
                                                 converted, sizeof converted);
        if (written <= 0) {
            return session_.FailLine("Convert file name(%s) to ascii failed.",
                                     AnsiPath(name.c_str()).text());
        }
        const int32_t length = written - 1;  // without the terminator
        if (!WriteInt32(joined_.get(), length)) {
            return session_.FailLine("Write filename length(%d) to file(%s) failed.", length,
                                     joinedText_.text());
        }
        if (!platform::WriteFile(joined_.get(), converted, size_t(length))) {
            return session_.FailLine("Write filename(%s) to file(%s) failed.",
                                     AnsiPath(name.c_str()).text(), joinedText_.text());
        }
        return WriteData(path);
    }

    // The element's name part without its working-file prefix, lower-cased when asked.
    bool RecordName(const NolChar *path, bool lowerNames, String *name) const {
        try {
            *name = GetFileNamePart(path);
        } catch (const std::bad_alloc &) {
            return session_.FailLine("Can not get the file name of file(%s).",
                                     AnsiPath(path).text());
        }
        if (name->size() < kWorkingPrefixChars) {
            return session_.FailLine("File name of file(%s) has no working file prefix.",
                                     AnsiPath(path).text());
        }
        // Without the prefix, the same file has the same record name on the old and the new side.
        name->erase(0, kWorkingPrefixChars);
        if (lowerNames) {
            for (auto &c : *name) c = FoldAscii(c);
        }
        return true;
    }

    bool WriteData(const NolChar *path) {
        // The formats' lengths are signed 32-bit: a larger file cannot be joined.
        std::vector<uint8_t> data;
        uint64_t size = 0;
        using platform::ReadStatus;
        const ReadStatus status = platform::ReadWholeFile(path, INT32_MAX, &data, &size);
        if (status == ReadStatus::kMissing || status == ReadStatus::kOpenFailed) {
            return session_.FailLine("Can not open file(%s) for read.", AnsiPath(path).text());
        }
        if (status == ReadStatus::kOutOfMemory) {
            return session_.FailLine("Buffer allocation failed for file (%s). Length: %d",
                                     AnsiPath(path).text(), static_cast<int32_t>(size));
        }
        // Also reached for a file longer than INT32_MAX bytes, whose length would not fit the
        // field.
        if (status != ReadStatus::kOk) {
            return session_.FailLine("Read file(%s) failed.", AnsiPath(path).text());
        }
        const auto length = static_cast<int32_t>(data.size());
        if (!WriteInt32(joined_.get(), length)) {
            return session_.FailLine("Write file length(%d) to file(%s) failed.", length,
                                     joinedText_.text());
        }
        if (!platform::WriteFile(joined_.get(), data.data(), data.size())) {
            return session_.FailLine("Write file(%s) to file(%s) failed.", AnsiPath(path).text(),
                                     joinedText_.text());
        }
        return true;
    }

    const PatternSession &session_;
    const NolChar *joinedPath_;
    const AnsiPath joinedText_;
    platform::UniqueFile joined_;
};

// Unpacks one joined file into working files in folder_, whose paths go to the list. Either all
// records come out and the list owns their paths, or Run deletes the files it wrote and empties
// the list.
class Splitter {
  public:
    Splitter(PatternSession &session, const NolChar *joinedPath, const NolChar *folder, DList &list)
        : session_(session),
          joinedPath_(joinedPath),
          joinedText_(joinedPath),
          folder_(folder),
          list_(list) {}

    bool Run() {
        // Callers pass an empty list; only its array is released.
        list_.ReleaseArray();
        if (Split()) return true;
        // The files written so far hold decrypted pattern content and nobody else knows them any
        // more once the list is emptied: remove them with the list.
        for (int32_t i = 0; i < list_.Count(); ++i) {
            platform::DeleteFile(static_cast<const NolChar *>(list_.At(i)));
        }
        if (!current_.empty()) platform::DeleteFile(current_.c_str());
        list_.FreeAll();
        return false;
    }

  private:
    bool Split() {
        if (!joined_.OpenForReading(joinedPath_)) {
            return session_.FailLine("Can not open file(%s) for read.", joinedText_.text());
        }
        // Every read goes through one checked reader over the mapped file, so that a length is
        // always checked against the bytes left before anything is created for it.
        reader_.emplace(std::span<const uint8_t>(joined_.data(), joined_.size()));
        int32_t count = 0;
        if (!reader_->ReadI32(&count)) {
            return session_.FailLine("Read the number of files from file(%s) failed.",
                                     joinedText_.text());
        }
        // The count is not compared with the file size; it is the reads that stop a wrong one. If
        // a file states 3 records and ends after 2, the read at index 2 fails and Run removes the
        // first two outputs.
        for (int32_t i = 0; i < count; ++i) {
            if (!SplitRecord(i)) return false;
        }
        // Bytes after the last record are never read.
        return true;
    }

    bool SplitRecord(int32_t i) {
        int32_t index = 0;
        if (!reader_->ReadI32(&index)) {
            return session_.FailLine("Read the file index(%d) from file(%s) failed.", i,
                                     joinedText_.text());
        }
        // Indexes must run 0, 1, 2 without gaps, as WriteRecord stores them; a mismatch can show
        // that the reading has lost its place.
        if (index != i) {
            return session_.FailLine("File index(%d) wrong. Should be (%d)", index, i);
        }
        UniqueText name = ReadName(i);
        if (!name) return false;
        // The three parts are put together as they stand, so folder_ must end with a separator. A
        // total equal to kMaxPathChars is still accepted.
        if (TextLength(folder_) + kWorkingPrefixChars + TextLength(name.get()) > kMaxPathChars) {
            return session_.Fail(ERR_GENERIC,
                                 "The folder name(%s) plus file name(%s%s) is too long.",
                                 AnsiPath(folder_).text(), AnsiPath(kNewWorkingPrefix).text(),
                                 AnsiPath(name.get()).text());
        }
        std::span<const uint8_t> data;
        if (!ReadData(i, &data)) return false;
        const String outputPath = String(folder_) + kNewWorkingPrefix + name.get();
        // Set before the file is made and cleared only once the list holds the path, so that Run
        // can delete the file after a failure in between.
        current_ = outputPath;
        if (!WriteOutput(outputPath.c_str(), data) || !Keep(outputPath.c_str())) {
            return false;
        }
        current_.clear();
        return true;
    }

    // Reads the record's name and gives it in UTF-16; null after a failure.
    UniqueText ReadName(int32_t i) {
        int32_t length = 0;
        if (!reader_->ReadI32(&length)) {
            session_.FailLine("Read the filename length from file(%s) failed for file index.",
                              joinedText_.text());
            return nullptr;
        }
        // Checked before anything is read, so a forged length cannot run past the buffer.
        if (length < 0 || length > kMaxSplitNameLength) {
            session_.Fail(ERR_GENERIC, "Filename length(%d) of file index(%d) is invalid.", length,
                          i);
            return nullptr;
        }
        std::span<const uint8_t> stored;
        if (!reader_->Take(uint64_t(length), &stored)) {
            session_.FailLine("Read the filename from file(%s) failed for file index(%d).",
                              joinedText_.text(), i);
            return nullptr;
        }
        // The zeros put a terminator after the copied bytes, which holds as long as
        // kSplitNameBytes is larger than kMaxSplitNameLength.
        char bytes[kSplitNameBytes] = {};
        std::memcpy(bytes, stored.data(), stored.size());
        // One byte yields at most one UTF-16 unit, so the byte count plus a terminator is enough:
        // 6 bytes need at most 7 units.
        const int32_t units = length + 1;
        UniqueText name(static_cast<NolChar *>(std::malloc(size_t(units) * sizeof(NolChar))));
        if (!name) {
            session_.Fail(ERR_OUT_OF_MEMORY,
                          "Filename memory allocation failed for file index(%d)! Length %d", i,
                          units);
            return nullptr;
        }
        // The -1 makes the conversion stop at the first zero byte, so a stored name with a zero
        // inside is cut there.
        if (platform::AnsiToWide(bytes, -1, name.get(), units) <= 0) {
            session_.Fail(ERR_GENERIC, "Filename(%s) convert to wide char failed!", bytes);
            return nullptr;
        }
        // Tested after the conversion, because in some double-byte code pages the byte of a
        // backslash can be the second half of another character. SplitRecord relies on this check
        // when it adds the name to the folder.
        if (HoldsPathCharacter(name.get())) {
            session_.Fail(ERR_GENERIC, "File name of file index(%d) is not valid.", i);
            return nullptr;
        }
        return name;
    }

    // Reads D and the D data bytes, which must all remain in the file: D is checked before any
    // output file is created.
    bool ReadData(int32_t i, std::span<const uint8_t> *data) {
        int32_t length = 0;
        if (!reader_->ReadI32(&length)) {
            return session_.FailLine(
                "Read the file length from file(%s) failed for file index(%d).", joinedText_.text(),
                i);
        }
        // Must come before the cast below, which would turn -1 into 2^64-1.
        if (length < 0) {
            return session_.Fail(ERR_GENERIC, "File length(%d) of file index(%d) is invalid.",
                                 length, i);
        }
        // Gives a view into the mapped file, not a copy, so the data is valid only while joined_
        // stays open.
        if (!reader_->Take(uint64_t(length), data)) {
            return session_.FailLine(
                "Read file from file(%s) failed for file index(%d). File length %d",
                joinedText_.text(), i, length);
        }
        return true;
    }

    bool WriteOutput(const NolChar *outputPath, std::span<const uint8_t> data) const {
        platform::UniqueFile output(CreateWorkingFile(outputPath));
        if (!output) {
            return session_.FailLine("Can not open file(%s) for write",
                                     AnsiPath(outputPath).text());
        }
        const bool written = platform::WriteFile(output.get(), data.data(), data.size());
        // The close stands first in the condition so that it runs even when the write failed.
        if (!CloseWritten(output) || !written) {
            return session_.FailLine("Write file(%s) failed. File length %d",
                                     AnsiPath(outputPath).text(), int32_t(data.size()));
        }
        return true;
    }

    bool Keep(const NolChar *outputPath) {
        // The list frees its elements in FreeAll, so it gets a heap copy of its own and not the
        // caller's buffer.
        UniqueText copy(DuplicateText(outputPath));
        if (!copy) {
            return session_.Fail(ERR_OUT_OF_MEMORY,
                                 "Memory allocation failed for duplication of filename[%s]",
                                 AnsiPath(outputPath).text());
        }
        // On failure copy still owns the text and frees it, while current_ still names the file
        // for Run to delete.
        if (list_.Push(copy.get()) < 0) {
            return session_.FailLine("Can not add the filename[%s] to list.",
                                     AnsiPath(outputPath).text());
        }
        copy.release();  // the list owns it now
        return true;
    }

    PatternSession &session_;
    const NolChar *joinedPath_;
    const AnsiPath joinedText_;
    const NolChar *folder_;
    DList &list_;
    platform::MappedFile joined_;
    // Built only after the mapping is open. It is declared after joined_, so it is destroyed
    // before the bytes it reads.
    std::optional<CheckedReader> reader_;
    String current_;  // the output file being written, until the list holds it
};

}  // namespace

// Orders two list elements for DList::Sort; each argument points to an element, which is itself a
// pointer to the text. A null element sorts like an empty text.
int ComparePathsNoCase(const void *a, const void *b) {
    const auto *left = *static_cast<const NolChar *const *>(a);
    const auto *right = *static_cast<const NolChar *const *>(b);
    static constexpr NolChar kEmpty[] = {0};
    if (left == nullptr) left = kEmpty;
    if (right == nullptr) right = kEmpty;
    for (;; ++left, ++right) {
        const auto l = static_cast<uint16_t>(FoldAscii(*left));
        const auto r = static_cast<uint16_t>(FoldAscii(*right));
        // Compares unsigned folded code units, not by locale. B.txt sorts after a.txt since b
        // (0x62) is above a (0x61), and ab sorts before abc since its terminator is 0.
        if (l != r) return l < r ? -1 : 1;
        if (l == 0) return 0;
    }
}

bool PatternSession::JoinPatternFiles(DList &list, const NolChar *joinedPath, bool sortList,
                                      bool lowerNames) {
    // Sorts the caller's list in place before the indexes are given out, so the record numbers
    // follow the sorted order.
    if (sortList) list.Sort(&ComparePathsNoCase);
    return Joiner(*this, joinedPath).Run(list, lowerNames);
}

bool PatternSession::SplitJoinedFile(const NolChar *joinedPath, const NolChar *folder,
                                     DList &list) {
    return Splitter(*this, joinedPath, folder, list).Run();
}

}  // namespace nol
