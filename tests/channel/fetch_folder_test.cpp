// Fetching from a folder channel, named by its path or by a file:// URL: bounded reads of regular
// files only, names that cannot leave the folder, the destination created new or not at all.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/fetch.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace nol::channel {
namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path &path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

std::string ReadText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same folder as a path and as a file:// URL.
std::string FileUrl(const fs::path &folder) {
    const std::string path = Utf8(folder);
    std::string url = "file://";
    if (path.empty() || path[0] != '/') url.push_back('/');  // "C:/x" -> "/C:/x"
    for (char c : path) {
        if (c == ' ') {
            url += "%20";
        } else {
            url.push_back(c);
        }
    }
    return url;
}

class FolderFetch : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        fs::create_directories(channel_ / "diff");
        test::WriteFile(channel_ / "index.json", "{\"serial\": 7}");
        test::WriteFile(channel_ / "diff" / "a b.nolp", std::string(200000, 'x'));
        test::WriteFile(channel_ / "empty", "");
    }
    ~FolderFetch() override { platform::FailFileOperationAt(0); }

    Fetcher Make() const {
        return Fetcher(GetParam() ? FileUrl(channel_) : Utf8(channel_), FetchOptions{});
    }

    test::TempDir temp_;
    fs::path channel_ = temp_.path() / "my channel";
};

INSTANTIATE_TEST_SUITE_P(PathOrUrl, FolderFetch, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "FileUrl" : "Path"; });

TEST_P(FolderFetch, ReadsBytesWithinTheLimit) {
    Fetcher fetcher = Make();
    std::vector<uint8_t> bytes;
    FetchResult result = fetcher.FetchBytes("index.json", 13, &bytes);
    ASSERT_EQ(result.status, FetchStatus::kOk) << result.detail;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"serial\": 7}");
    EXPECT_EQ(result.bytes, 13u);

    result = fetcher.FetchBytes("empty", 0, &bytes);
    EXPECT_EQ(result.status, FetchStatus::kOk) << result.detail;
    EXPECT_TRUE(bytes.empty());
}

TEST_P(FolderFetch, RefusesWhatItMustNotRead) {
    Fetcher fetcher = Make();
    struct Case {
        const char *name;
        uint64_t limit;
        FetchStatus status;
    } cases[] = {
        {"index.json", 12, FetchStatus::kTooLarge},  // one byte over the limit
        {"missing.json", 100, FetchStatus::kNotFound},
        {"diff", 100, FetchStatus::kNotFound},  // a folder
        {"diff/missing", 100, FetchStatus::kNotFound},
        {"../my channel/index.json", 100, FetchStatus::kBadLocation},
        {"diff/../index.json", 100, FetchStatus::kBadLocation},
        {"./index.json", 100, FetchStatus::kBadLocation},
        {"/index.json", 100, FetchStatus::kBadLocation},
        {"diff//a b.nolp", 100, FetchStatus::kBadLocation},
        {"diff\\a b.nolp", 100, FetchStatus::kBadLocation},
        {"C:index.json", 100, FetchStatus::kBadLocation},
        {"index.json.", 100, FetchStatus::kBadLocation},
        {"", 100, FetchStatus::kBadLocation},
        {"diff/", 100, FetchStatus::kBadLocation},
        {"a\nb", 100, FetchStatus::kBadLocation},
        {"\xff.json", 100, FetchStatus::kBadLocation},  // not UTF-8
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes{1, 2, 3};
        const FetchResult result = fetcher.FetchBytes(c.name, c.limit, &bytes);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.detail;
        EXPECT_TRUE(bytes.empty()) << c.name;
        EXPECT_FALSE(result.detail.empty()) << c.name;
    }
}

TEST_P(FolderFetch, CopiesAFileOfTheExpectedSize) {
    Fetcher fetcher = Make();
    const fs::path destination = temp_.path() / "download";
    std::vector<uint64_t> seen;
    FetchOptions options;
    options.progress = [&](const std::string &name, uint64_t received, uint64_t total) {
        EXPECT_EQ(name, "diff/a b.nolp");
        EXPECT_EQ(total, 200000u);
        seen.push_back(received);
    };
    fetcher = Fetcher(GetParam() ? FileUrl(channel_) : Utf8(channel_), options);
    const FetchResult result = fetcher.FetchFile("diff/a b.nolp", 200000, Utf8(destination));
    ASSERT_EQ(result.status, FetchStatus::kOk) << result.detail;
    EXPECT_EQ(result.bytes, 200000u);
    EXPECT_EQ(ReadText(destination), std::string(200000, 'x'));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 200000u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
#ifndef _WIN32
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_P(FolderFetch, LeavesNoFileWhenTheSizeIsWrong) {
    Fetcher fetcher = Make();
    const fs::path destination = temp_.path() / "download";
    struct Case {
        uint64_t size;
        FetchStatus status;
    } cases[] = {{199999, FetchStatus::kTooLarge}, {200001, FetchStatus::kNetwork}};
    for (const Case &c : cases) {
        const FetchResult result = fetcher.FetchFile("diff/a b.nolp", c.size, Utf8(destination));
        EXPECT_EQ(result.status, c.status) << c.size << ": " << result.detail;
        EXPECT_FALSE(fs::exists(destination)) << c.size;
    }
    const FetchResult missing = fetcher.FetchFile("nothing", 5, Utf8(destination));
    EXPECT_EQ(missing.status, FetchStatus::kNotFound);
    EXPECT_FALSE(fs::exists(destination));
}

TEST_P(FolderFetch, RefusesAnExistingDestinationUntouched) {
    Fetcher fetcher = Make();
    const fs::path destination = temp_.path() / "download";
    test::WriteFile(destination, "host file");
    const FetchResult result = fetcher.FetchFile("index.json", 13, Utf8(destination));
    EXPECT_EQ(result.status, FetchStatus::kWriteFailed) << result.detail;
    EXPECT_EQ(ReadText(destination), "host file");
#ifndef _WIN32
    // Nor through a link.
    fs::create_symlink(temp_.path() / "target", temp_.path() / "link");
    const FetchResult linked = fetcher.FetchFile("index.json", 13, Utf8(temp_.path() / "link"));
    EXPECT_EQ(linked.status, FetchStatus::kWriteFailed) << linked.detail;
    EXPECT_FALSE(fs::exists(temp_.path() / "target"));
#endif
}

TEST_P(FolderFetch, AFailedWriteLeavesNoFile) {
    Fetcher fetcher = Make();
    const fs::path destination = temp_.path() / "download";
    // Each file operation of the copy in turn: create, writes, close.
    for (uint64_t k = 1;; ++k) {
        platform::FailFileOperationAt(k);
        const FetchResult result = fetcher.FetchFile("diff/a b.nolp", 200000, Utf8(destination));
        const uint64_t operations = platform::FileOperationCount();
        platform::FailFileOperationAt(0);
        if (result.status == FetchStatus::kOk) {
            EXPECT_LT(operations, k);
            break;
        }
        EXPECT_EQ(result.status, FetchStatus::kWriteFailed) << k << ": " << result.detail;
        EXPECT_FALSE(fs::exists(destination)) << k;
        ASSERT_LT(k, 100u);
    }
}

TEST(FetchLocation, RefusesOtherSchemesAndHosts) {
    for (const char *location :
         {"ftp://example.org/channel", "file://server/share/channel", "file://relative",
          "file:///bad%zzescape", "file:///nul%00", "https://user:secret@example.org/channel",
          "https://example.org/channel?x=1", "http://example.org/a#b", "http:///channel",
          "https://example.org/a b"}) {
        Fetcher fetcher(location, FetchOptions{});
        std::vector<uint8_t> bytes;
        const FetchResult result = fetcher.FetchBytes("index.json", 100, &bytes);
        EXPECT_EQ(result.status, FetchStatus::kBadLocation) << location;
        // The location in the message, but never a password.
        if (std::string(location).find("secret") == std::string::npos) {
            EXPECT_NE(result.detail.find(location), std::string::npos) << result.detail;
        } else {
            EXPECT_EQ(result.detail.find("secret"), std::string::npos) << result.detail;
        }
    }
}

}  // namespace
}  // namespace nol::channel
