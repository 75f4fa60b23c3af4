// No decrypted content outlives a call: after an apply (in place and into another folder), a
// build and a hash, whether they succeed or fail at any of their steps, the temporary folder is
// empty; the joined old set of an apply (~ro_old.ptn) included. Failures are injected at every
// file operation in turn, and at the steps that fail without one (a wrong old set, a missing old
// file, a cancel, a file that does not decrypt). Linked with the static libraries, so that the
// platform layer's fault switch reaches the library's own file operations.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "platform/platform.h"
#include "support/callback_recorder.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/temp_dir.h"
#include "support/update_calls.h"
#include "support/wide.h"

namespace nol {
namespace {

namespace fs = std::filesystem;
using test::CallbackRecorder;
using test::LibPath;
using test::Rules;
using test::TempDir;
using test::WString;

class WorkingFiles : public ::testing::Test {
  public:  // the calls of the tables below
    void SetUp() override {
        for (const char *d : {"old", "new", "temp"}) fs::create_directory(dir_ / d);
        test::WritePatternFile(dir_ / "old" / "a.ptn", Rules(1, 300));
        test::WritePatternFile(dir_ / "old" / "b.ptn", Rules(2, 300));
        test::WritePatternFile(dir_ / "new" / "a.ptn", Rules(4, 300));
        test::WritePatternFile(dir_ / "new" / "c.ptn", Rules(5, 200));
        ASSERT_EQ(Build(), ERR_SUCCESS);
        ASSERT_TRUE(Left().empty());
    }
    void TearDown() override { platform::FailFileOperationAt(0); }

    WString P(const std::string &name) const { return LibPath((dir_ / name).string()); }
    int32_t Build(CallbackRecorder *rec = nullptr) {
        return test::BuildUpdate(dir_ / "old", dir_ / "new", dir_ / "update.dif", dir_ / "temp", 0,
                                 rec);
    }
    int32_t Apply(const std::string &src, const std::string &dst) {
        return test::ApplyUpdate(dir_ / src, dir_ / "update.dif", dir_ / dst, dir_ / "temp");
    }
    int32_t Hash(const std::string &set) {
        std::array<char, 17> buf{};
        return NolGetHash(P(set).c_str(), P("temp").c_str(), buf.data(), 17, nullptr, nullptr, 0,
                          0);
    }
    void Fresh(const std::string &name) {
        fs::remove_all(dir_ / name);
        fs::copy(dir_ / "old", dir_ / name);
    }
    // What the calls left in the temporary folder.
    std::vector<std::string> Left() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_ / "temp")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    TempDir dir_;
};

struct Operation {
    const char *name;
    std::function<int32_t(WorkingFiles &)> call;
};

TEST_F(WorkingFiles, NothingIsLeftAfterSuccessOrAFailureAtAnyFileOperation) {
    const Operation operations[] = {
        {"apply into another folder",
         [](WorkingFiles &t) {
             t.Fresh("src");
             fs::remove_all(t.dir_ / "dst");
             fs::create_directory(t.dir_ / "dst");
             return t.Apply("src", "dst");
         }},
        {"apply in place",
         [](WorkingFiles &t) {
             t.Fresh("set");
             return t.Apply("set", "set");
         }},
        {"build", [](WorkingFiles &t) { return t.Build(); }},
        {"hash", [](WorkingFiles &t) { return t.Hash("old"); }},
    };
    for (const Operation &operation : operations) {
        SCOPED_TRACE(operation.name);
        platform::FailFileOperationAt(0);
        ASSERT_EQ(operation.call(*this), ERR_SUCCESS);
        const uint64_t count = platform::FileOperationCount();
        EXPECT_TRUE(Left().empty()) << "after a success: " << ::testing::PrintToString(Left());
        // A failing write either writes nothing or, as on a disk that fills up, half its bytes:
        // a partial decrypted file is there to remove then.
        for (const bool writesHalf : {false, true}) {
            for (uint64_t k = 1; k <= count; ++k) {
                SCOPED_TRACE("failure at operation " + std::to_string(k) + " of " +
                             std::to_string(count) + (writesHalf ? ", a write writing half" : ""));
                if (writesHalf) {
                    platform::FailFileOperationShortAt(k);
                } else {
                    platform::FailFileOperationAt(k);
                }
                const int32_t result = operation.call(*this);
                platform::FailFileOperationAt(0);
                const std::vector<std::string> left = Left();
                // Only one operation fails: when it is a deletion of the clean-up, the call itself
                // succeeded and that one file stays (nothing can remove what the disk refuses to).
                if (result == ERR_SUCCESS) {
                    EXPECT_LE(left.size(), 1u) << ::testing::PrintToString(left);
                } else {
                    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
                }
                for (const std::string &name : left) fs::remove(dir_ / "temp" / name);
            }
        }
    }
}

TEST_F(WorkingFiles, NothingIsLeftAfterAStepThatFailsWithoutAFileOperation) {
    const Operation failures[] = {
        // The engine refuses the old set once it is decrypted and joined.
        {"apply to a set that is not the old one",
         [](WorkingFiles &t) {
             fs::remove_all(t.dir_ / "other");
             fs::copy(t.dir_ / "new", t.dir_ / "other");
             test::WritePatternFile(t.dir_ / "other" / "b.ptn", Rules(9, 300));
             return t.Apply("other", "other");
         }},
        {"apply without an old file",
         [](WorkingFiles &t) {
             t.Fresh("src");
             fs::remove(t.dir_ / "src" / "b.ptn");
             return t.Apply("src", "src");
         }},
        {"build cancelled after its first file",
         [](WorkingFiles &t) {
             CallbackRecorder rec;
             int progress = 0;
             rec.answer = [&](const test::CallbackEvent &e) {
                 return e.cmd == CMD_PROGRESS && ++progress > 2 ? 1 : 0;
             };
             return t.Build(&rec);
         }},
        {"hash of a set with a file that does not decrypt",
         [](WorkingFiles &t) {
             t.Fresh("bad");
             test::WriteFile(t.dir_ / "bad" / "c.ptn", "not a pattern file");
             return t.Hash("bad");
         }},
    };
    for (const Operation &failure : failures) {
        SCOPED_TRACE(failure.name);
        EXPECT_NE(failure.call(*this), ERR_SUCCESS);
        EXPECT_TRUE(Left().empty()) << ::testing::PrintToString(Left());
    }
}

}  // namespace
}  // namespace nol
