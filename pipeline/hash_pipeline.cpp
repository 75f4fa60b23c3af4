// The hash pipeline: a pattern set's encrypted files -> decrypted working files -> one joined
// file with sorted records and lower-cased names -> its MD5 digest. Sorting and lower-casing
// make the digest independent of the folder's listing order and of ASCII letter case.
#include <cstring>

#include "pipeline/ansi_path.h"
#include "pipeline/pattern_session.h"
#include "platform/platform.h"
#include "protection/md5.h"
#include "util/dlist.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace nol {
namespace {

constexpr size_t kDigestBytes = 16;

class HashRun {
  public:
    explicit HashRun(PatternSession &session) : s_(session) {}
    // The clean-up runs on every way out, also when an allocation throws.
    ~HashRun() { CleanUp(); }
    HashRun(const HashRun &) = delete;
    HashRun &operator=(const HashRun &) = delete;

    bool Run(const DList &list, char *buf, int32_t bufLen) {
        s_.Log(LOG_INFO, "%s", "Preparing pattern files...");
        for (int32_t i = 0; i < list.Count(); ++i) {
            if (!DecryptFile(i, static_cast<const NolChar *>(list.At(i)))) return false;
        }
        if (!s_.CheckJoinedPath(kJoinedNewName)) return false;
        lastPath_ = String(s_.tempFolder()) + kJoinedNewName;
        s_.Log(LOG_INFO, "%s", "Joining pattern files...");
        if (!s_.JoinPatternFiles(working_, lastPath_.c_str(), true, true)) {
            return s_.Fail(ERR_GENERIC, "%s", "Fail to join the pattern files.");
        }
        return DigestInto(buf, bufLen);
    }

  private:
    bool DecryptFile(int32_t i, const NolChar *path) {
        const String name = GetFileNamePart(path);
        if (!s_.CheckWorkingPath(kNewWorkingPrefix, name.c_str())) return false;
        lastPath_ = String(s_.tempFolder()) + kNewWorkingPrefix + name;
        const NolChar *working = lastPath_.c_str();
        s_.Log(LOG_INFO, "File %d[%s][%s]", i, AnsiPath(path).text(), AnsiPath(working).text());
        if (!s_.CryptPatternFile(path, working, false)) {
            return s_.FailKeepingCode(ERR_SOURCE_NOT_VALID,
                                      "Fail to decrypt pattern file(%s) to (%s).",
                                      AnsiPath(path).text(), AnsiPath(working).text());
        }
        return s_.AppendWorkingPath(working_, working, "Can not add filename [%s] to file list.");
    }

    // The digest text is the raw digest read as a NUL-terminated byte string: it stops at the
    // digest's first zero byte.
    bool DigestInto(char *buf, int32_t bufLen) {
        platform::UniqueFile joined(platform::OpenFileForReading(lastPath_.c_str()));
        if (!joined) {
            return s_.Fail(ERR_DISK_ACCESS, "Can not open file(%s) for read.",
                           AnsiPath(lastPath_.c_str()).text());
        }
        const uint8_t *digest = Md5OfFile(joined.release());  // closes the file
        const auto *zero = static_cast<const uint8_t *>(std::memchr(digest, 0, kDigestBytes));
        const size_t textLength = zero != nullptr ? size_t(zero - digest) : kDigestBytes;
        const auto needed = static_cast<int32_t>(textLength + 1);
        if (bufLen < needed) {
            return s_.Fail(ERR_GENERIC, "Buffer is too short. Currently %d, need %d.", bufLen,
                           needed);
        }
        std::memcpy(buf, digest, textLength);
        std::memset(buf + textLength, 0, static_cast<size_t>(bufLen) - textLength);
        return true;
    }

    // Failed deletions (a file never made) are ignored.
    void CleanUp() {
        s_.Log(LOG_INFO, "%s", "clean temporary files");
        for (int32_t i = 0; i < working_.Count(); ++i) {
            platform::DeleteFile(static_cast<const NolChar *>(working_.At(i)));
        }
        if (!lastPath_.empty()) platform::DeleteFile(lastPath_.c_str());
        working_.FreeAll();
    }

    PatternSession &s_;
    DList working_;
    String lastPath_;  // the working path formed last
};

}  // namespace

bool PatternSession::HashPatternSet(DList &list, char *buf, int32_t bufLen) {
    HashRun run(*this);
    return run.Run(list, buf, bufLen);
}

}  // namespace nol
