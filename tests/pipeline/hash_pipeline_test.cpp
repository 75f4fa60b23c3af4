// The hash pipeline on real encrypted pattern files: the digest is the MD5 of the joined file
// with sorted, lower-cased records; the host's buffer gets the digest text and zero fill; and
// every working file is gone afterwards, on success and on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/pattern_session.h"
#include "support/callback_recorder.h"
#include "support/temp_dir.h"
#include "support/wide.h"
#include "util/dlist.h"
#include "util/text.h"

namespace nol {
namespace {

namespace fs = std::filesystem;
using test::CallbackRecorder;
using test::LibPath;
using test::TempDir;
using test::U8;
using test::WriteFile;
using test::WString;

using Digest = std::array<uint8_t, 16>;

Digest FromHex(const char *hex) {
    Digest d{};
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return d;
}

// MD5 of the 21-byte joined file of one empty a.ptn, and of the 23-byte one holding "xy".
const Digest kEmptyAPtn = FromHex("6615d0980276b202e01830e34c1110ad");
const Digest kXyAPtn = FromHex("c71adb3ba614041985c0a8f90b5fde71");
// One a.ptn holding "rule 179": a digest whose first byte is zero.
const Digest kRule179 = FromHex("0062e350cfce78f364d62f3b9be163d9");

// What the host's buffer of `bufLen` bytes holds for `digest`: the bytes before the first zero
// byte, then zeros.
std::string Expected(const Digest &digest, size_t bufLen) {
    std::string out(bufLen, '\0');
    for (size_t i = 0; i < digest.size() && digest[i] != 0; ++i) out[i] = char(digest[i]);
    return out;
}

std::vector<std::string> FolderEntries(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class HashPipelineTest : public ::testing::Test {
  protected:
    HashPipelineTest() { fs::create_directories(temp_); }

    static WString Lib(const fs::path &path) { return LibPath(path.string()); }
    static std::string Text(const fs::path &path) { return U8(Lib(path)); }

    // An encrypted pattern file `name` in the set folder, made from `content` by the real
    // encryption.
    fs::path MakePattern(const std::string &name, const std::string &content,
                         const fs::path &folder = {}) {
        const fs::path setFolder = folder.empty() ? set_ : folder;
        fs::create_directories(setFolder);
        fs::create_directories(plain_);
        WriteFile(plain_ / name, content);
        PatternSession maker(nullptr, nullptr, nullptr, Lib(plain_).c_str(), true, true);
        const fs::path encrypted = setFolder / name;
        fs::remove(encrypted);  // encrypted output is always created new
        EXPECT_TRUE(
            maker.CryptPatternFile(Lib(plain_ / name).c_str(), Lib(encrypted).c_str(), true));
        return encrypted;
    }

    // The pipeline over `files` with a temporary folder `tempFolder`; `buf` receives bufLen
    // bytes (prefilled with 0xAA, so that untouched bytes show).
    bool Hash(const std::vector<fs::path> &files, size_t bufLen, std::string *buf,
              const WString &tempFolder = {}) {
        session_.emplace(&CallbackRecorder::Callback, &recorder_, nullptr,
                         (tempFolder.empty() ? Lib(temp_) : tempFolder).c_str(), true, true);
        OwningDList list;
        for (const auto &f : files) list.Push(DuplicateText(Lib(f).c_str()));
        buf->assign(bufLen, '\xAA');
        const bool ok = session_->HashPatternSet(list, buf->data(), static_cast<int32_t>(bufLen));
        EXPECT_EQ(list.Count(), static_cast<int32_t>(files.size()));  // the host's list stays
        return ok;
    }

    Digest HashOf(const std::vector<fs::path> &files) {
        std::string buf;
        EXPECT_TRUE(Hash(files, 17, &buf));
        Digest d{};
        std::memcpy(d.data(), buf.data(), d.size());
        return d;
    }

    TempDir dir_;
    fs::path set_ = dir_ / "set";
    fs::path plain_ = dir_ / "plain";
    fs::path temp_ = dir_ / "temp";
    CallbackRecorder recorder_;
    std::optional<PatternSession> session_;
};

TEST_F(HashPipelineTest, DigestIsTheMd5OfTheJoinedFile) {
    struct Case {
        const char *name;
        std::string content;
        Digest digest;
    };
    const Case cases[] = {
        {"a.ptn", "", kEmptyAPtn},
        {"a.ptn", "xy", kXyAPtn},
        {"A.PTN", "xy", kXyAPtn},  // the record name is lower-cased
        {"a.ptn", "rule 179", kRule179},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " holding " + c.content);
        fs::remove_all(set_);
        const fs::path file = MakePattern(c.name, c.content);
        std::string buf;
        ASSERT_TRUE(Hash({file}, 40, &buf));
        EXPECT_EQ(buf, Expected(c.digest, 40));
        EXPECT_EQ(session_->resultCode(), ERR_SUCCESS);
        EXPECT_TRUE(FolderEntries(temp_).empty());
    }
}

TEST_F(HashPipelineTest, DigestIgnoresListingOrderAndAsciiCase) {
    const fs::path a = MakePattern("alpha.ptn", "alpha rules\n");
    const fs::path b = MakePattern("Beta.ptn", "beta rules\n");
    const fs::path c = MakePattern("_gamma.ptn", std::string("\0\x01\x02", 3));
    const Digest digest = HashOf({a, b, c});
    EXPECT_EQ(HashOf({c, b, a}), digest);
    EXPECT_EQ(HashOf({b, a, c}), digest);

    const fs::path other = dir_ / "other";
    const fs::path upper = MakePattern("ALPHA.PTN", "alpha rules\n", other);
    const fs::path lower = MakePattern("beta.ptn", "beta rules\n", other);
    const fs::path third = MakePattern("_Gamma.PTN", std::string("\0\x01\x02", 3), other);
    EXPECT_EQ(HashOf({lower, third, upper}), digest);

    // ... but not the content.
    const fs::path changed = MakePattern("beta.ptn", "beta rules!\n", dir_ / "changed");
    EXPECT_NE(HashOf({a, changed, c}), digest);
}

TEST_F(HashPipelineTest, BufferMustHoldTheDigestTextAndItsTerminator) {
    const fs::path file = MakePattern("a.ptn", "xy");  // no zero byte in its digest
    std::string buf;
    EXPECT_FALSE(Hash({file}, 16, &buf));
    EXPECT_EQ(session_->resultCode(), ERR_GENERIC);
    EXPECT_TRUE(recorder_.HasLine("Buffer is too short. Currently 16, need 17.", LOG_ERROR));
    EXPECT_EQ(buf, std::string(16, '\xAA'));
    EXPECT_TRUE(FolderEntries(temp_).empty());

    ASSERT_TRUE(Hash({file}, 17, &buf));
    EXPECT_EQ(buf, Expected(kXyAPtn, 17));

    // A digest that starts with a zero byte is an empty text: one byte is enough.
    const fs::path zeroFirst = MakePattern("a.ptn", "rule 179", dir_ / "zero");
    ASSERT_TRUE(Hash({zeroFirst}, 1, &buf));
    EXPECT_EQ(buf, std::string(1, '\0'));
}

TEST_F(HashPipelineTest, ReportsEachStepAndCleansUp) {
    const fs::path file = MakePattern("a.ptn", "xy");
    std::string buf;
    ASSERT_TRUE(Hash({file}, 17, &buf));
    const std::vector<std::string> expected = {
        "Preparing pattern files...",
        "File 0[" + Text(file) + "][" + Text(temp_ / "~rn_a.ptn") + "]",
        "Joining pattern files...",
        "clean temporary files",
    };
    EXPECT_EQ(recorder_.Lines(), expected);
    EXPECT_TRUE(FolderEntries(temp_).empty());
}

// A file that does not decrypt stops the pipeline; the working files decrypted before it are
// deleted, and a more precise code stored by the decryption is kept.
TEST_F(HashPipelineTest, DecryptionFailureStopsAndRemovesWorkingFiles) {
    const fs::path good = MakePattern("a.ptn", "first");
    const fs::path later = MakePattern("c.ptn", "third");
    const fs::path corrupt = set_ / "b.ptn";
    WriteFile(corrupt, std::string(2000, 'x'));
    const fs::path missing = set_ / "missing.ptn";
    struct Case {
        fs::path bad;
        int32_t code;
    };
    for (const Case &c : {Case{corrupt, ERR_SOURCE_NOT_VALID}, Case{missing, ERR_DISK_ACCESS}}) {
        SCOPED_TRACE(c.bad.filename().string());
        recorder_.events.clear();
        std::string buf;
        EXPECT_FALSE(Hash({good, c.bad, later}, 17, &buf));
        EXPECT_EQ(session_->resultCode(), c.code);
        EXPECT_TRUE(recorder_.HasLine("Fail to decrypt pattern file(" + Text(c.bad) + ") to (" +
                                          Text(temp_ / ("~rn_" + c.bad.filename().string())) + ").",
                                      LOG_ERROR));
        EXPECT_TRUE(recorder_.HasLine("clean temporary files", LOG_INFO));
        EXPECT_FALSE(recorder_.HasLine("Joining pattern files..."));
        EXPECT_EQ(buf, std::string(17, '\xAA'));
        EXPECT_TRUE(FolderEntries(temp_).empty());
    }
}

// temp + "~rn_" + name and temp + "~rn_new.ptn" may each hold 259 characters, not one more.
TEST_F(HashPipelineTest, TemporaryPathLengths) {
    struct Case {
        size_t folderChars;  // the temporary folder, its final '\' included
        const char *name;
        const char *line;  // "{T}" stands for the folder; empty for success
        bool decrypted;    // whether the file was decrypted before the stop
    };
    const Case cases[] = {
        {248, "a.ptn", "", true},
        {249, "a.ptn", "The temp folder name({T}) plus file name(~rn_new.ptn) is too long.", true},
        {249, "abcdefg.ptn",
         "The temp folder name({T}) plus file name(~rn_abcdefg.ptn) is too long.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.folderChars) + " + " + c.name);
        const fs::path file = MakePattern(c.name, "xy");
        fs::path folder = dir_.path();
        folder /= std::string(c.folderChars - Lib(folder).size() - 2, 't');
        fs::create_directories(folder);
        const WString folderText = Lib(folder) + NOL_TEXT('\\');
        ASSERT_EQ(folderText.size(), c.folderChars);

        recorder_.events.clear();
        std::string buf;
        const bool ok = Hash({file}, 17, &buf, folderText);
        const std::string decryptLine =
            "File 0[" + Text(file) + "][" + U8(folderText) + "~rn_" + c.name + "]";
        EXPECT_EQ(recorder_.HasLine(decryptLine, LOG_INFO), c.decrypted);
        std::string line = c.line;
        if (line.empty()) {
            EXPECT_TRUE(ok);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(session_->resultCode(), ERR_GENERIC);
            line.replace(line.find("{T}"), 3, U8(folderText));
            EXPECT_TRUE(recorder_.HasLine(line, LOG_ERROR));
            EXPECT_TRUE(recorder_.HasLine("clean temporary files", LOG_INFO));
        }
        EXPECT_TRUE(fs::is_empty(folder));
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace nol
