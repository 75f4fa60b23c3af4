// The host's state file: read back as written, replaced as a whole, a damaged one refused and
// left alone.
#include "channel/state.h"

#include <gtest/gtest.h>

#include "channel/files.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace nol::channel {
namespace {

TEST(HostState, MissingIsEmptyAndWrittenReadsBack) {
    test::TempDir dir;
    const std::string path = (dir / "state.json").string();
    std::string error;
    // Nothing has been written in the new folder yet, and a missing file must give an empty state
    // rather than an error.
    auto state = ReadHostState(path, &error);
    ASSERT_TRUE(state) << error;
    EXPECT_TRUE(state->serials.empty());
    state->serials["acme"] = 42;
    state->serials["other"] = 1;
    ASSERT_TRUE(WriteHostState(path, *state, &error)) << error;
    // This write goes over an existing file: the read after it must show acme at 43, not 42, and
    // still hold other at 1.
    state->serials["acme"] = 43;
    ASSERT_TRUE(WriteHostState(path, *state, &error)) << error;
    const auto again = ReadHostState(path, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->serials, state->serials);
    // Nothing but the state file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(HostState, DamagedFilesAreRefusedAndKept) {
    test::TempDir dir;
    const std::string path = (dir / "state.json").string();
    // A file with no content is refused, although a missing one reads as an empty state. The other
    // texts are cut-off JSON, an array at the top, another format number, a channel name with a
    // space and a negative serial.
    for (const std::string text : {"", "{", "[]", "{\"format\": 2, \"serials\": {}}",
                                   "{\"format\": 1, \"serials\": {\"a b\": 1}}",
                                   "{\"format\": 1, \"serials\": {\"a\": -1}}"}) {
        test::WriteFile(path, text);
        std::string error;
        EXPECT_FALSE(ReadHostState(path, &error)) << text;
        EXPECT_NE(error.find("state file"), std::string::npos) << error;
        EXPECT_EQ(test::ReadFile(path), text);
    }
}

TEST(HostState, AFailedWriteLeavesTheOldFile) {
    test::TempDir dir;
    const std::string path = (dir / "state.json").string();
    HostState state;
    state.serials["acme"] = 7;
    std::string error;
    ASSERT_TRUE(WriteHostState(path, state, &error));
    const std::string before = test::ReadFile(path);
    state.serials["acme"] = 8;
    // Each file operation of the write fails in turn: the old state stays whole every time.
    for (uint64_t k = 1; k <= 6; ++k) {
        // With k at 1 the write's first file operation fails, with k at 2 the second. The switch
        // goes back to 0 before the checks, so that no failure stays armed.
        platform::FailFileOperationAt(k);
        const bool written = WriteHostState(path, state, &error);
        platform::FailFileOperationAt(0);
        // Success is taken to mean that k has passed the write's last operation. Were all six
        // writes to fail, the file would still hold 7 and the check for 8 after the loop would
        // fail, so a write that gains steps may need a higher bound.
        if (written) break;
        EXPECT_EQ(test::ReadFile(path), before) << k;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1)
            << k;
    }
    EXPECT_EQ(ReadHostState(path, &error)->serials.at("acme"), 8u);
}

TEST(ChannelFiles, CreateWholeNeverReplaces) {
    test::TempDir dir;
    const std::string path = (dir / "key").string();
    std::string error;
    const std::string a = "first", b = "second";
    ASSERT_TRUE(CreateWhole(path, {reinterpret_cast<const uint8_t *>(a.data()), a.size()},
                            platform::FileContent::kPrivate, &error));
    EXPECT_FALSE(CreateWhole(path, {reinterpret_cast<const uint8_t *>(b.data()), b.size()},
                             platform::FileContent::kPrivate, &error));
    EXPECT_EQ(test::ReadFile(path), a);
    const auto perms = std::filesystem::status(path).permissions();
#ifndef _WIN32
    // The comparison is exact: mode 0600, with nothing for group or others and no execute bit.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#else
    (void)perms;
#endif
    // A write that fails leaves nothing at the path.
    const std::string other = (dir / "other").string();
    // Failing the second operation instead of the first lets the write get started, so there may
    // be something to remove.
    platform::FailFileOperationAt(2);
    EXPECT_FALSE(CreateWhole(other, {reinterpret_cast<const uint8_t *>(a.data()), a.size()},
                             platform::FileContent::kPrivate, &error));
    platform::FailFileOperationAt(0);
    EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace nol::channel
