/*
 * Exercises PatternSession with a recording host callback: how it normalises and cuts folder
 * names, keeps a result code, limits working path lengths, and encrypts or decrypts a file. The
 * first tests build sessions directly and read their accessors. The later ones share a fixture
 * whose session works over a temporary folder, so each can check the return value, the logged
 * line, the stored code and what is left on disk. Codes and events persist between calls on one
 * session, which is why steps reset them before a call whose effect they check. The packing and
 * disk failures are injected through process-wide hooks that must be put back afterwards.
 */
#include "pipeline/pattern_session.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../protection/archive_bytes.h"
#include "platform/platform.h"
#include "protection/cipher.h"
#include "protection/memzip.h"
#include "support/callback_recorder.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol {
namespace {

using test::CallbackRecorder;
using test::LibPath;
using test::W;
using test::WString;

// Copies the text into a string so that EXPECT_EQ compares characters rather than pointers. A null
// pointer is not a valid argument here, so the folder accessors have to return real text even for
// a session built from null.
WString Field(const NolChar *text) {
    return WString(text);
}

TEST(PatternSession, CreationStoresTheArgumentsAndNormalisesTheFolders) {
    struct Case {
        const char *name;
        const NolChar *folder;
        WString expected;
    };
    // 3 + 300 = 303 characters, so the session keeps the first 260 and appends no separator. The
    // case table stores raw pointers into this string and the next one, so both must outlive it.
    const WString longFolder = NOL_TEXT("C:\\") + WString(300, NOL_TEXT('x'));
    // 3 + 257 = 260 characters, exactly the limit: nothing is cut, but a separator would be the
    // 261st character.
    const WString exactly260 = NOL_TEXT("C:\\") + WString(257, NOL_TEXT('y'));
    const Case cases[] = {
        {"slashes turned and separator appended", NOL_TEXT("C:/work/scratch"),
         NOL_TEXT("C:\\work\\scratch\\")},
        {"already normal", NOL_TEXT("C:\\work\\scratch\\"), NOL_TEXT("C:\\work\\scratch\\")},
        {"mixed, ending in /", NOL_TEXT("C:\\work/scratch/"), NOL_TEXT("C:\\work\\scratch\\")},
        {"empty stays empty", NOL_TEXT(""), NOL_TEXT("")},
        {"null stays empty", nullptr, NOL_TEXT("")},
        {"cut to 260 characters", longFolder.c_str(), longFolder.substr(0, 260)},
        {"260 characters leave no room for the separator", exactly260.c_str(), exactly260},
    };
    int hostData = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each folder goes in once as the library folder and once as the temporary folder, since
        // both arguments must follow the same rules. The second session also shows that a null
        // callback and null user data are accepted.
        PatternSession lib(CallbackRecorder::Callback, &hostData, c.folder, NOL_TEXT("/t"), true,
                           false);
        EXPECT_EQ(Field(lib.libFolder()), c.expected);
        PatternSession temp(nullptr, nullptr, nullptr, c.folder, false, true);
        EXPECT_EQ(Field(temp.tempFolder()), c.expected);
    }
    // The two folders differ, and so do the two options, so arguments stored in each other's place
    // would show up below.
    PatternSession s(CallbackRecorder::Callback, &hostData, NOL_TEXT("L"), NOL_TEXT("T"), true,
                     false);
    EXPECT_EQ(s.callback(), &CallbackRecorder::Callback);
    EXPECT_EQ(s.userData(), &hostData);
    EXPECT_TRUE(s.compareOptionA());
    EXPECT_FALSE(s.compareOptionB());
    EXPECT_EQ(s.resultCode(), ERR_SUCCESS);
    EXPECT_EQ(Field(s.libFolder()), NOL_TEXT("L\\"));
    EXPECT_EQ(Field(s.tempFolder()), NOL_TEXT("T\\"));
}

// A new session holds ERR_SUCCESS, which counts as not set. The first StoreCodeUnlessSet therefore
// takes effect, the second leaves the earlier code in place, and StoreCode overwrites whatever is
// there.
TEST(PatternSession, StoredCodeKeepsWhatAStepStored) {
    PatternSession s(nullptr, nullptr, nullptr, NOL_TEXT("T"), true, true);
    s.StoreCodeUnlessSet(ERR_SOURCE_NOT_VALID);
    EXPECT_EQ(s.resultCode(), ERR_SOURCE_NOT_VALID);
    s.StoreCodeUnlessSet(ERR_GENERIC);
    EXPECT_EQ(s.resultCode(), ERR_SOURCE_NOT_VALID);
    s.StoreCode(ERR_DISK_ACCESS);
    EXPECT_EQ(s.resultCode(), ERR_DISK_ACCESS);
}

TEST(PatternSession, WorkingPathsMustFitIn259Characters) {
    // Temporary folders of 248 and 249 characters, separator included.
    const WString fits = NOL_TEXT("C:\\") + WString(244, NOL_TEXT('a')) + NOL_TEXT("\\");
    // 3 + 245 + 1 = 249 characters, one more than the folder above, which is enough to push an
    // 11-character file name over the limit.
    const WString tooLong = NOL_TEXT("C:\\") + WString(245, NOL_TEXT('a')) + NOL_TEXT("\\");
    ASSERT_EQ(fits.size(), 248u);
    {
        CallbackRecorder host;
        PatternSession s(CallbackRecorder::Callback, &host, nullptr, fits.c_str(), true, true);
        EXPECT_TRUE(s.CheckJoinedPath(kJoinedOldName));
        // 248 + 4 + 7 = 259.
        EXPECT_TRUE(s.CheckWorkingPath(kOldWorkingPrefix, NOL_TEXT("abc.ptn")));
        // Paths that fit must log nothing. This has to be checked before the failing call below
        // adds its line.
        EXPECT_TRUE(host.events.empty());
        // 248 + 4 + 8 = 260, one character too many. The prefix counts towards the length and
        // appears in the logged file name.
        EXPECT_FALSE(s.CheckWorkingPath(kNewWorkingPrefix, NOL_TEXT("abcd.ptn")));
        EXPECT_EQ(s.resultCode(), ERR_GENERIC);
        EXPECT_EQ(host.Lines(LOG_ERROR),
                  std::vector<std::string>{"The temp folder name(C:\\" + std::string(244, 'a') +
                                           "\\) plus file name(~rn_abcd.ptn) is too long."});
    }
    {
        CallbackRecorder host;
        PatternSession s(CallbackRecorder::Callback, &host, nullptr, tooLong.c_str(), true, true);
        // 249 characters plus the 11 of "~rn_new.ptn" make 260, so the fixed joined name fails
        // here. The new session starts without a stored code, so the ERR_GENERIC below comes from
        // this call.
        EXPECT_FALSE(s.CheckJoinedPath(kJoinedNewName));
        EXPECT_EQ(s.resultCode(), ERR_GENERIC);
        EXPECT_EQ(host.Lines(LOG_ERROR),
                  std::vector<std::string>{"The temp folder name(C:\\" + std::string(245, 'a') +
                                           "\\) plus file name(~rn_new.ptn) is too long."});
    }
}

// A session over a temporary folder with a recording host.
class CryptPatternFileTest : public testing::Test {
  protected:
    // `name` is UTF-8; on Windows a narrow string would be read as another encoding.
    WString Path(const std::string &name) const {
        return LibPath((dir_.path() / std::u8string(name.begin(), name.end())).string());
    }
    // Gives a path as the log lines spell it, with backslashes on every system, so that expected
    // messages can be built from it.
    std::string Ansi(const std::string &name) const {
        std::string s = (dir_ / name).string();
        for (auto &c : s) {
            if (c == '/') c = '\\';
        }
        return s;
    }
    // Runs the session on two names inside the temporary folder. The result is the session's own
    // success flag; codes and log lines are left for the caller to check.
    bool Crypt(const std::string &from, const std::string &to, bool encrypt) {
        return session_.CryptPatternFile(Path(from).c_str(), Path(to).c_str(), encrypt);
    }
    bool Exists(const std::string &name) const { return std::filesystem::exists(dir_ / name); }

    // Members are initialised in this order and destroyed in reverse. The session takes the
    // folder's path and the recorder's address, so it must stay declared after both.
    test::TempDir dir_;
    CallbackRecorder host_;
    PatternSession session_{CallbackRecorder::Callback,
                            &host_,
                            nullptr,
                            LibPath(dir_.path().string()).c_str(),
                            true,
                            true};
};

// Applies the one-byte mask to each character. XOR undoes itself, so the same function would also
// remove the mask.
std::string Masked(std::string s) {
    for (auto &c : s) c = static_cast<char>(c ^ PlainMask());
    return s;
}

TEST_F(CryptPatternFileTest, EncryptsAndDecryptsFiles) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(2);
    std::string big(2 << 20, '\0');
    // About one byte in seven is random and the rest are 'a', 'b' or 'c', so the 2 MiB compress
    // well without being one trivial run.
    for (auto &c : big) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);
    for (const std::string &plain : {std::string("one line\n"), std::string(), big}) {
        SCOPED_TRACE(plain.size());
        test::WriteFile(dir_ / "plain", plain);
        session_.StoreCode(ERR_SOURCE_NOT_VALID);  // success leaves the stored code alone
        std::filesystem::remove(dir_ / "enc");     // encrypted output is always created new
        ASSERT_TRUE(Crypt("plain", "enc", true));
        // "back" is left over from the previous round and is not removed: decrypting replaces an
        // existing file, while encrypting does not.
        ASSERT_TRUE(Crypt("enc", "back", false));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MiB.
        EXPECT_TRUE(test::ReadFile(dir_ / "back") == plain);
        EXPECT_EQ(session_.resultCode(), ERR_SOURCE_NOT_VALID);
        EXPECT_TRUE(host_.events.empty());

        // The entry holds the masked bytes, and its CRC-32 covers them.
        const std::string archive = test::DecipherArchive(test::ReadFile(dir_ / "enc"));
        const std::string masked = Masked(plain);
        // In a ZIP local file header the CRC-32 field is at offset 14, little-endian. For the
        // empty file both sides are 0.
        EXPECT_EQ(test::Le32(archive, 14), crc32(0, reinterpret_cast<const Bytef *>(masked.data()),
                                                 static_cast<uInt>(masked.size())));
    }
}

TEST_F(CryptPatternFileTest, FailuresReportStoreAndCreateNoDestination) {
    test::WriteFile(dir_ / "empty", "");
    test::WriteFile(dir_ / "garbage", std::string(5000, '\x07'));
    std::string notZip(1025, '\0');
    notZip[0] = 1;
    test::WriteFile(dir_ / "nozip", notZip + std::string(64, 'z'));
    test::WriteFile(dir_ / "plain", "content");

    struct Case {
        const char *source;
        bool encrypt;
        std::string line;
        int32_t code;
    };
    const Case cases[] = {
        {"missing", false,
         "Can not open file(" + Ansi("missing") + "). Please make sure the file exists.",
         ERR_DISK_ACCESS},
        {"empty", false, "Encrypt/Decrypt failed. Return code: [-2].", ERR_SUCCESS},
        {"garbage", false, "Encrypt/Decrypt failed. Return code: [-4].", ERR_SUCCESS},
        {"nozip", false, "Encrypt/Decrypt failed. Return code: [-5].", ERR_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        host_.events.clear();
        // Starts from a code that no case expects, so the check below proves that the call stored
        // one. For the three sources that open but cannot be decrypted that code is ERR_SUCCESS,
        // so only the return value and the log line tell of the failure.
        session_.StoreCode(ERR_GENERIC);
        EXPECT_FALSE(Crypt(c.source, "out", c.encrypt));
        // Together with the next check this says that a failure logs one line in all, at error
        // level.
        EXPECT_EQ(host_.Lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(host_.Lines(LOG_ERROR).size(), 1u);
        EXPECT_EQ(session_.resultCode(), c.code);
        EXPECT_FALSE(Exists("out"));
    }
}

// Stands in for an allocator that has run out of memory, which makes packing fail on demand.
void *RefuseArchiveBuffers(size_t) {
    return nullptr;
}

TEST_F(CryptPatternFileTest, PackingFailureStoresGenericError) {
    test::WriteFile(dir_ / "plain", "content");
    // The allocator is shared by the whole process, so the previous one is kept and put back
    // before the results are checked. Later tests could not pack anything otherwise.
    ArchiveAllocator previous = SetArchiveAllocator(RefuseArchiveBuffers);
    // Keeps anything printed during the failed packing out of the test output. The captured text
    // is dropped, and the flush below moves buffered text into the capture before it ends.
    testing::internal::CaptureStdout();
    const bool ok = Crypt("plain", "out", true);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    SetArchiveAllocator(previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(host_.Lines(LOG_ERROR),
              std::vector<std::string>{"Encrypt/Decrypt failed. Return code: [-6]."});
    // Unlike a failed decryption, which stores ERR_SUCCESS, a failed packing stores ERR_GENERIC.
    EXPECT_EQ(session_.resultCode(), ERR_GENERIC);
    EXPECT_FALSE(Exists("out"));
}

TEST_F(CryptPatternFileTest, DestinationThatCannotBeWritten) {
    test::WriteFile(dir_ / "plain", "content");
    {
        SCOPED_TRACE("cannot be created");
        EXPECT_FALSE(Crypt("plain", "no_such_folder/out", true));
        EXPECT_EQ(host_.Lines(LOG_ERROR),
                  std::vector<std::string>{"Can not open file(" + Ansi("no_such_folder/out") +
                                           ") for write."});
        EXPECT_EQ(session_.resultCode(), ERR_DISK_ACCESS);
        EXPECT_EQ(test::ReadFile(dir_ / "plain"), "content") << "source untouched";
    }
    for (uint64_t k : {2u, 3u, 4u}) {
        // The write, the flush to disk and the close of the new file each fail in turn: the line
        // names the file, the code is a disk error, and no partial file stays.
        SCOPED_TRACE("file operation " + std::to_string(k) + " fails");
        host_.events.clear();
        session_.StoreCode(ERR_SUCCESS);
        platform::FailFileOperationAt(k);
        EXPECT_FALSE(Crypt("plain", "out", true));
        // Zero turns the injected failure off again, so that the checks and the next round run
        // with working file operations.
        platform::FailFileOperationAt(0);
        EXPECT_EQ(host_.Lines(LOG_ERROR),
                  std::vector<std::string>{"Write file(" + Ansi("out") + ") failed."});
        EXPECT_EQ(session_.resultCode(), ERR_DISK_ACCESS);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
    }
    // A link planted at the name where this system makes links (Windows gives them to privileged
    // users only, and Wine makes none); a plain file there otherwise.
    auto plant = [&](const char *name) {
        std::error_code error;
        std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / name, error);
        if (error) test::WriteFile(dir_ / name, "planted");
        return !error;
    };
    {
        SCOPED_TRACE("something is already there");
        host_.events.clear();
        const bool link = plant("planted");
        EXPECT_FALSE(Crypt("plain", "planted", true));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
        // Only the plain file has content to compare; the link points at nothing that could be
        // read.
        if (!link) {
            EXPECT_EQ(test::ReadFile(dir_ / "planted"), "planted");
        }
        EXPECT_EQ(session_.resultCode(), ERR_DISK_ACCESS);
    }
    {
        SCOPED_TRACE("decrypted output is owner-only and replaces a planted link itself");
        ASSERT_TRUE(Crypt("plain", "enc2", true));
        // The result is ignored because the steps below must hold for a link and for a plain file
        // alike.
        plant("work");
        ASSERT_TRUE(Crypt("enc2", "work", false));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
        // is_symlink looks at the name itself, whereas exists follows a link to its target, so
        // both checks are needed.
        EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "work"));
        EXPECT_EQ(test::ReadFile(dir_ / "work"), "content");
#if !defined(_WIN32)  // POSIX modes; the owner-only access lists are tested in win32_test.cpp
        EXPECT_EQ(std::filesystem::status(dir_ / "work").permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    }
}

TEST_F(CryptPatternFileTest, PathsInLinesAreInTheAnsiCodePage) {
    // The two UTF-8 bytes c3 a9 are one character, which Windows-1252 writes as the single byte
    // e9. The expected line therefore ends the name with that byte.
    const WString source = Path("caf\xc3\xa9");  // "café", not on disk
    EXPECT_FALSE(session_.CryptPatternFile(source.c_str(), Path("out").c_str(), false));
    EXPECT_EQ(host_.Lines(LOG_ERROR),
              std::vector<std::string>{"Can not open file(" + Ansi("caf") +
                                       "\xe9). Please make sure the file exists."});
}

}  // namespace
}  // namespace nol
