// What the tool's closing line says about a file operation the library could not do: the system's
// reason (strerror, FormatMessageW) and, on a full disk, the bytes needed and free. The library
// runs in this process, its file operations failed one at a time as a full disk fails them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "nolpatch/nolpatch.h"
#include "platform/error_text.h"
#include "platform/platform.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/temp_dir.h"
#include "support/wide.h"
#include "tools/nolpatch/console.h"
#include "tools/nolpatch/diff_listing.h"
#include "tools/nolpatch/host_reporter.h"

namespace nolcli {
namespace {

namespace fs = std::filesystem;
using nol::test::LibPath;
using nol::test::WString;

TEST(SystemErrorText, GivesTheSystemsWords) {
    for (const uint32_t code : {nol::platform::kErrorDiskFull, nol::platform::kErrorAccessDenied,
                                nol::platform::kErrorFileNotFound}) {
        const std::string text = nol::platform::SystemErrorText(code);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("error "), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
        EXPECT_NE(text.back(), '\n') << text;
    }
    // Each a text of its own ("No space left on device", "There is not enough space on the disk").
    EXPECT_NE(nol::platform::SystemErrorText(nol::platform::kErrorDiskFull),
              nol::platform::SystemErrorText(nol::platform::kErrorAccessDenied));
}

TEST(FreeDiskSpace, OfAnExistingFolderAndNotOfAMissingOne) {
    const nol::test::TempDir dir;
    EXPECT_TRUE(nol::platform::FreeDiskSpace(dir.path().string()).has_value());
    EXPECT_FALSE(nol::platform::FreeDiskSpace((dir.path() / "missing").string()).has_value());
}

// An apply into a folder whose disk fills: for each file operation in turn, until one that
// writes into the destination fails, the cause names the file, the system's reason and the
// space the new set needs there.
TEST(FailureCause, AFullDiskInTheDestinationSaysWhatIsNeededAndFree) {
    const nol::test::TempDir dir;
    for (const char *folder : {"old", "new", "dst", "temp"})
        fs::create_directory(dir.path() / folder);
    nol::test::WritePatternFile(dir.path() / "old" / "rules.cf", nol::test::Rules(1, 800));
    nol::test::WritePatternFile(dir.path() / "new" / "rules.cf", nol::test::Rules(1, 900));
    const WString o = LibPath((dir.path() / "old").string()),
                  n = LibPath((dir.path() / "new").string()),
                  d = LibPath((dir.path() / "u.diff").string()),
                  t = LibPath((dir.path() / "temp").string()),
                  out = LibPath((dir.path() / "dst").string()), l = LibPath(NOL_ENGINE_DIR);
    const NolPbParams_t build{o.c_str(), n.c_str(), d.c_str(), t.c_str(),
                              l.c_str(), nullptr,   nullptr};
    ASSERT_EQ(NolPatchBuild(&build, 0, nullptr, nullptr, 0, 0), ERR_SUCCESS);
    const auto needed = NewJoinedSize((dir.path() / "u.diff").string());
    ASSERT_TRUE(needed.has_value());
    EXPECT_GT(*needed, 20000u);

    Console quiet(Verbosity::kQuiet, false);
    const NolPaParams_t counted{o.c_str(), d.c_str(), out.c_str(), t.c_str(),
                                l.c_str(), nullptr,   nullptr};
    nol::platform::FailFileOperationAt(0);
    ASSERT_EQ(NolPatchApply(&counted, 0, nullptr, nullptr, 0, 0), ERR_SUCCESS);
    const uint64_t operations = nol::platform::FileOperationCount();
    fs::remove_all(dir.path() / "dst");
    fs::create_directory(dir.path() / "dst");
    bool seen = false;
    for (uint64_t k = 1; k <= operations && !seen; ++k) {
        HostReporter reporter(quiet, "apply", HostReporter::Progress::kSteps, {}, false,
                              {"u.diff", NOL_ENGINE_DIR});
        reporter.SetSpaceNeeded((dir.path() / "dst").string(), *needed);
        const NolPaParams_t apply{o.c_str(), d.c_str(), out.c_str(), t.c_str(),
                                  l.c_str(), nullptr,   nullptr};
        nol::platform::FailFileOperationAt(k);
        const int32_t code = NolPatchApply(&apply, 0, &HostReporter::Callback, &reporter, 0, 0);
        reporter.Finish(code);
        nol::platform::FailFileOperationAt(0);
        if (code == ERR_SUCCESS) continue;  // an operation the apply does without
        const std::string cause = reporter.Cause().value_or("");
        if (cause.find("~nol_new_") == std::string::npos) continue;
        seen = true;
        SCOPED_TRACE(cause);
        EXPECT_EQ(code, ERR_DISK_ACCESS);
        EXPECT_NE(cause.find(nol::platform::SystemErrorText(nol::platform::kErrorDiskFull)),
                  std::string::npos);
        EXPECT_NE(cause.find("; it needs about " + Grouped(*needed) + " bytes there, "),
                  std::string::npos);
        EXPECT_NE(cause.find(" are free"), std::string::npos);
    }
    EXPECT_TRUE(seen) << "no failed operation wrote into the destination";
}

}  // namespace
}  // namespace nolcli
