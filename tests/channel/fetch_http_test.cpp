// Fetching from a web channel against the real server of fetch_server.py on 127.0.0.1, which a
// CTest fixture starts (its ports in fetch-server/ports under the test's folder): the answers and
// faults of a real server, the retries and their limit, the resume of a file that broke off, the
// limits on bytes, redirects and time, and the certificate check.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/fetch.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace nol::channel {
namespace {

namespace fs = std::filesystem;

// Short timeouts: no test waits long for a fault it provokes.
constexpr uint32_t kReadTimeoutMs = 700;

struct Ports {
    int http = 0;
    int tls = 0;
};

Ports ServerPorts() {
    std::ifstream in("fetch-server/ports");
    Ports ports;
    in >> ports.http >> ports.tls;
    return ports;
}

// Byte i of the server's generated file of `size` bytes at `version`.
std::vector<uint8_t> Content(uint64_t size, unsigned version = 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (uint64_t i = 0; i < size; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 131 + i / 251 + version) & 0xFF);
    }
    return bytes;
}

std::vector<uint8_t> ReadBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string Utf8(const fs::path &path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

FetchOptions QuickOptions(uint32_t retries = 0) {
    FetchOptions options;
    options.connectTimeoutMs = 3000;
    options.readTimeoutMs = kReadTimeoutMs;
    options.retries = retries;
    options.retryDelayMs = 10;
    return options;
}

class HttpFetch : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef _WIN32
        // No proxy of the machine may stand between a test and its server.
        setenv("no_proxy", "127.0.0.1", 1);
#endif
        ports_ = ServerPorts();
        ASSERT_NE(ports_.http, 0) << "no test server: ctest starts it (tests/channel/"
                                     "fetch_server.py start fetch-server, in the test's folder)";
        std::random_device random;
        token_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                 "-" + std::to_string(random());
        std::replace(token_.begin(), token_.end(), '/', '_');
    }
    ~HttpFetch() override {
        platform::FailFileOperationAt(0);
    }

    std::string Url(const std::string &mode) const {
        return "http://127.0.0.1:" + std::to_string(ports_.http) + "/m/" + mode + "/" + token_;
    }

    // The requests the server saw for this test: "name|range|if-range" each.
    std::vector<std::string> Requests() const {
        Fetcher log("http://127.0.0.1:" + std::to_string(ports_.http) + "/log", QuickOptions());
        std::vector<uint8_t> bytes;
        EXPECT_EQ(log.FetchBytes(token_, 1 << 20, &bytes).status, FetchStatus::kOk);
        std::istringstream lines(std::string(bytes.begin(), bytes.end()));
        std::vector<std::string> requests;
        for (std::string line; std::getline(lines, line);) requests.push_back(line);
        return requests;
    }

    Ports ports_;
    std::string token_;
    test::TempDir temp_;
};

TEST_F(HttpFetch, BytesAsTheServerAnswers) {
    struct Case {
        const char *mode;
        const char *name;
        uint64_t limit;
        uint32_t retries;
        FetchStatus status;
        size_t requests;  // what the server saw: retries only where they can help
    } cases[] = {
        {"ok", "f1000", 1000, 3, FetchStatus::kOk, 1},
        {"ok", "dir/f0", 0, 3, FetchStatus::kOk, 1},
        {"ok", "missing", 1000, 3, FetchStatus::kNotFound, 1},
        {"status-404", "f10", 1000, 3, FetchStatus::kNotFound, 1},
        {"status-410", "f10", 1000, 3, FetchStatus::kNotFound, 1},
        {"status-403", "f10", 1000, 3, FetchStatus::kHttpError, 1},
        {"status-500", "f10", 1000, 2, FetchStatus::kHttpError, 3},
        {"status-503", "f10", 1000, 0, FetchStatus::kHttpError, 1},
        {"fail-2", "f1000", 1000, 3, FetchStatus::kOk, 3},
        {"fail-2", "f999", 1000, 1, FetchStatus::kHttpError, 2},
        {"cut", "f5000", 5000, 1, FetchStatus::kOk, 2},
        {"cut", "f5001", 5001, 0, FetchStatus::kNetwork, 1},
        {"hang", "f10", 1000, 0, FetchStatus::kTimeout, 1},
        {"stall", "f5000", 5000, 1, FetchStatus::kTimeout, 2},
        {"ok", "f1001", 1000, 3, FetchStatus::kTooLarge, 1},  // refused on its Content-Length
        {"announced", "f10", 1000, 3, FetchStatus::kTooLarge, 1},
        {"endless", "f100000", 300000, 3, FetchStatus::kTooLarge, 1},  // no length: cut off
        {"overlong", "f1000", 1000, 3, FetchStatus::kOk, 1},  // takes what was announced only
        {"redirect-5", "f1000", 1000, 3, FetchStatus::kOk, 6},
        {"redirect-6", "f1000", 1000, 3, FetchStatus::kHttpError, 6},  // one redirect too many
    };
    for (const Case &c : cases) {
        SetUp();  // a fresh token: each case's requests counted alone
        Fetcher fetcher(Url(c.mode), QuickOptions(c.retries));
        std::vector<uint8_t> bytes{42};
        const FetchResult result = fetcher.FetchBytes(c.name, c.limit, &bytes);
        const std::string where = std::string(c.mode) + " " + c.name + ": " + result.detail;
        EXPECT_EQ(result.status, c.status) << where;
        EXPECT_EQ(Requests().size(), c.requests) << where;
        if (c.status == FetchStatus::kOk) {
            EXPECT_EQ(bytes, Content(std::strtoull(c.name + std::string(c.name).rfind('f') + 1,
                                                   nullptr, 10)))
                << where;
            EXPECT_EQ(result.bytes, bytes.size());
        } else {
            EXPECT_TRUE(bytes.empty()) << where;
            EXPECT_NE(result.detail.find(Url(c.mode)), std::string::npos) << where;
        }
    }
}

// Nothing listens on port 1: the connection is refused, which is worth the retries (a server
// restarting), and then named.
TEST_F(HttpFetch, NoServerIsANetworkFailure) {
    Fetcher fetcher("http://127.0.0.1:1/channel", QuickOptions(2));
    std::vector<uint8_t> bytes;
    const FetchResult result = fetcher.FetchBytes("index.json", 1000, &bytes);
    EXPECT_EQ(result.status, FetchStatus::kNetwork) << result.detail;
    EXPECT_NE(result.detail.find("http://127.0.0.1:1/channel/index.json"), std::string::npos)
        << result.detail;
    EXPECT_NE(result.detail.find("(3 attempts)"), std::string::npos) << result.detail;
}

TEST_F(HttpFetch, TheDetailNamesTheStatusAndTheUrl) {
    Fetcher fetcher(Url("status-404"), QuickOptions());
    std::vector<uint8_t> bytes;
    const FetchResult result = fetcher.FetchBytes("index.json", 1000, &bytes);
    EXPECT_EQ(result.detail, "HTTP 404 for " + Url("status-404") + "/index.json");
}

TEST_F(HttpFetch, FilesAsTheServerAnswers) {
    constexpr uint64_t kSize = 300000;
    struct Case {
        const char *mode;
        uint64_t size;  // what the caller expects; the server's file has kSize bytes
        uint32_t retries;
        FetchStatus status;
        size_t requests;
        unsigned version;  // of the file that ends up in place
    } cases[] = {
        {"ok", kSize, 3, FetchStatus::kOk, 1, 0},
        {"ok", kSize - 1, 3, FetchStatus::kTooLarge, 1, 0},
        {"ok", kSize + 1, 3, FetchStatus::kNetwork, 1, 0},  // the server's file is shorter
        {"short", kSize, 3, FetchStatus::kNetwork, 1, 0},
        {"announced", kSize, 3, FetchStatus::kTooLarge, 1, 0},
        {"overlong", kSize, 3, FetchStatus::kOk, 1, 0},
        {"endless", kSize, 3, FetchStatus::kTooLarge, 1, 0},
        {"status-404", kSize, 3, FetchStatus::kNotFound, 1, 0},
        {"status-500", kSize, 1, FetchStatus::kHttpError, 2, 0},
        {"fail-1", kSize, 1, FetchStatus::kOk, 2, 0},
        {"hang", kSize, 0, FetchStatus::kTimeout, 1, 0},
        {"stall", kSize, 0, FetchStatus::kTimeout, 1, 0},
        {"cut", kSize, 0, FetchStatus::kNetwork, 1, 0},
        {"cut", kSize, 1, FetchStatus::kOk, 2, 0},         // resumed with a range
        {"cutnorange", kSize, 1, FetchStatus::kOk, 2, 0},  // started over
        {"cutopen", kSize, 1, FetchStatus::kOk, 2, 0},     // no length, closed early
        {"replaced", kSize, 1, FetchStatus::kOk, 2, 1},    // the new file whole, not a mix
        {"norange", kSize, 3, FetchStatus::kOk, 1, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        const fs::path destination = temp_.path() / ("download-" + token_);
        Fetcher fetcher(Url(c.mode), QuickOptions(c.retries));
        const FetchResult result =
            fetcher.FetchFile("diff/f" + std::to_string(kSize), c.size, Utf8(destination));
        const std::vector<std::string> requests = Requests();
        const std::string where = std::string(c.mode) + " " + std::to_string(c.size) + " retries " +
                                  std::to_string(c.retries) + ": " + result.detail;
        EXPECT_EQ(result.status, c.status) << where;
        EXPECT_EQ(requests.size(), c.requests) << where;
        if (c.status != FetchStatus::kOk) {
            EXPECT_FALSE(fs::exists(destination)) << where;
            continue;
        }
        EXPECT_EQ(result.bytes, kSize) << where;
        EXPECT_TRUE(ReadBytes(destination) == Content(kSize, c.version)) << where;
#ifndef _WIN32
        EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
#endif
        // A resume asks for the rest of the same copy only.
        if (std::string(c.mode) == "cut" || std::string(c.mode) == "replaced") {
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0], "diff/f300000||");
            EXPECT_EQ(requests[1], "diff/f300000|bytes=150000-|\"v0\"");
        }
    }
}

TEST_F(HttpFetch, ReportsProgressUpToTheSize) {
    FetchOptions options = QuickOptions();
    std::vector<uint64_t> seen;
    options.progress = [&](const std::string &name, uint64_t received, uint64_t total) {
        EXPECT_EQ(name, "f200000");
        EXPECT_EQ(total, 200000u);
        seen.push_back(received);
    };
    Fetcher fetcher(Url("ok"), options);
    const fs::path destination = temp_.path() / "download";
    ASSERT_EQ(fetcher.FetchFile("f200000", 200000, Utf8(destination)).status, FetchStatus::kOk);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 200000u);
}

TEST_F(HttpFetch, RefusesAnExistingDestinationWithoutAsking) {
    const fs::path destination = temp_.path() / "download";
    test::WriteFile(destination, "host file");
    Fetcher fetcher(Url("ok"), QuickOptions());
    const FetchResult result = fetcher.FetchFile("f10", 10, Utf8(destination));
    EXPECT_EQ(result.status, FetchStatus::kWriteFailed) << result.detail;
    std::ifstream in(destination, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "host file");
    EXPECT_TRUE(Requests().empty());
}

TEST_F(HttpFetch, AFailedWriteLeavesNoFile) {
    const fs::path destination = temp_.path() / "download";
    Fetcher fetcher(Url("ok"), QuickOptions(3));
    for (uint64_t k = 1;; ++k) {
        platform::FailFileOperationAt(k);
        const FetchResult result = fetcher.FetchFile("f200000", 200000, Utf8(destination));
        const uint64_t operations = platform::FileOperationCount();
        platform::FailFileOperationAt(0);
        if (result.status == FetchStatus::kOk) {
            EXPECT_LT(operations, k);
            break;
        }
        EXPECT_EQ(result.status, FetchStatus::kWriteFailed) << k << ": " << result.detail;
        EXPECT_FALSE(fs::exists(destination)) << k;
        ASSERT_LT(k, 1000u);
    }
    // A full disk is not worth another attempt.
    SetUp();
    platform::FailFileOperationAt(2);
    Fetcher again(Url("ok"), QuickOptions(3));
    EXPECT_EQ(again.FetchFile("f200000", 200000, Utf8(temp_.path() / "other")).status,
              FetchStatus::kWriteFailed);
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(HttpFetch, RefusesWhatIsNotAWebLocation) {
    Fetcher fetcher(Url("ok"), QuickOptions());
    std::vector<uint8_t> bytes;
    for (const char *name : {"../f10", "a//f10", "f10\r\nX: y", "%2e%2e/f10", "dir\\f10"}) {
        const FetchResult result = fetcher.FetchBytes(name, 100, &bytes);
        if (std::string(name) == "%2e%2e/f10") {
            // A percent sign is a name's own character: it reaches the server escaped, never
            // as a step up (the server serves any path ending in f10).
            EXPECT_EQ(result.status, FetchStatus::kOk) << result.detail;
        } else {
            EXPECT_EQ(result.status, FetchStatus::kBadLocation) << name;
        }
    }
    EXPECT_EQ(Requests(), std::vector<std::string>{"%252e%252e/f10||"});
}

// The client checks the server's certificate: a server whose certificate no authority signed
// (fetch_server.py makes one with openssl and checks it serves a client that trusts it) is
// refused, and the refusal is not retried.
TEST_F(HttpFetch, RefusesAnUntrustedCertificate) {
    if (ports_.tls == 0) GTEST_SKIP() << "no TLS server: openssl was not found";
    FetchOptions options = QuickOptions(3);
    Fetcher fetcher("https://127.0.0.1:" + std::to_string(ports_.tls) + "/m/ok/" + token_, options);
    std::vector<uint8_t> bytes;
    const FetchResult result = fetcher.FetchBytes("f10", 100, &bytes);
    EXPECT_EQ(result.status, FetchStatus::kNetwork) << result.detail;
    EXPECT_NE(result.detail.find("certificate"), std::string::npos) << result.detail;
    EXPECT_EQ(result.detail.find("attempts"), std::string::npos) << result.detail;
}

#ifndef _WIN32
// libcurl takes the proxy from the environment, as every POSIX client does: the test server
// stands in for the proxy of a host name that does not exist.
TEST_F(HttpFetch, GoesThroughTheProxyOfTheEnvironment) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ports_.http);
    ASSERT_EQ(setenv("http_proxy", proxy.c_str(), 1), 0);
    Fetcher fetcher("http://channel.invalid/m/ok/" + token_, QuickOptions());
    std::vector<uint8_t> bytes;
    const FetchResult result = fetcher.FetchBytes("f100", 100, &bytes);
    unsetenv("http_proxy");
    EXPECT_EQ(result.status, FetchStatus::kOk) << result.detail;
    EXPECT_EQ(bytes, Content(100));
}
#endif

}  // namespace
}  // namespace nol::channel
