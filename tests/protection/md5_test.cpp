/*
 * Checks Md5OfFile against fixed digests, against the md5sum command where it can be run, and for
 * two further effects: a zero byte right after the 16 digest bytes and a closed input stream. Each
 * input is written to a file in a TempDir, opened with fopen and handed over, and the tests never
 * close that stream themselves. The returned pointer is read or turned into text by Hex before the
 * next digest is computed.
 */
#include "protection/md5.h"

#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nol {
namespace {

// Reads exactly 16 bytes, high nibble first, so 0x0c becomes "0c" and the result has 32 lowercase
// digits, the form md5sum prints.
std::string Hex(const uint8_t *digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += kDigits[digest[i] >> 4];
        s += kDigits[digest[i] & 15];
    }
    return s;
}

std::string Md5OfBytes(const test::TempDir &dir, const std::string &bytes) {
    const auto path = dir / "input";
    test::WriteFile(path, bytes);
    const uint8_t *digest = Md5OfFile(std::fopen(path.string().c_str(), "rb"));
    // Index 16 is one past the digest, so the returned buffer must hold at least 17 bytes.
    EXPECT_EQ(digest[16], 0) << "the byte after the digest stays zero";
    return Hex(digest);
}

#if !defined(_WIN32)  // md5sum(1) as the second opinion
std::string Md5sum(const std::filesystem::path &path) {
    const std::string command = "md5sum " + path.string();
    std::FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[64] = {};
    // Only the 32 digits are kept, not the file name printed after them. With no output n is 0 and
    // the result is empty, which the caller's size check catches.
    const size_t n = std::fread(line, 1, 32, pipe);
    pclose(pipe);
    return std::string(line, n);
}

#endif

TEST(Md5OfFile, RfcTestSuite) {
    test::TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &[text, digest] : cases) EXPECT_EQ(Md5OfBytes(dir, text), digest) << text;
}

#if !defined(_WIN32)
TEST(Md5OfFile, LengthsAroundBlocksAndChunksMatchMd5sum) {
    if (std::system("md5sum /dev/null >/dev/null 2>&1") != 0) GTEST_SKIP() << "no md5sum";
    test::TempDir dir;
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(1);
    // MD5 padding takes at least 9 bytes: 55 + 9 fills one 64-byte block exactly, while 56 spills
    // into a second. 119 and 120 do the same one block later.
    const size_t lengths[] = {0,   55,   56,   63,   64,    65,        119,
                              120, 1023, 1024, 1025, 65535, 65536 + 7, 3 * 1048576 + 13};
    for (size_t n : lengths) {
        std::string bytes(n, '\0');
        for (auto &c : bytes) c = static_cast<char>(rng());
        std::string name = "f";
        name += std::to_string(n);
        const auto path = dir / name;
        test::WriteFile(path, bytes);
        const std::string expected = Md5sum(path);
        ASSERT_EQ(expected.size(), 32u);
        const uint8_t *digest = Md5OfFile(std::fopen(path.string().c_str(), "rb"));
        EXPECT_EQ(Hex(digest), expected) << n << " bytes";
        EXPECT_EQ(digest[16], 0);
    }
}

#endif

TEST(Md5OfFile, ZeroByteAfterADigestThatHoldsZeros) {
    test::TempDir dir;
    // Search for inputs whose digest contains a zero byte.
    int found = 0;
    // About 6% of digests hold a zero byte, so 400 inputs should give some 24 and the loop
    // normally stops early at three.
    for (int i = 0; i < 400 && found < 3; ++i) {
        const auto path = dir / "z";
        test::WriteFile(path, std::to_string(i));
        const uint8_t *digest = Md5OfFile(std::fopen(path.string().c_str(), "rb"));
        bool hasZero = false;
        for (int k = 0; k < 16; ++k) hasZero |= digest[k] == 0;
        if (!hasZero) continue;
        ++found;
        EXPECT_EQ(digest[16], 0);
    }
    EXPECT_EQ(found, 3);
}

TEST(Md5OfFile, StartsAtTheStreamPositionAndClosesTheStream) {
    test::TempDir dir;
    const auto path = dir / "p";
    test::WriteFile(path, "0123456789abc");
    // Skipping 0 hashes the whole text, 10 leaves "abc", and 13 starts at the end, which must give
    // the digest of empty input.
    for (long skip : {0L, 10L, 13L}) {
        std::FILE *f = std::fopen(path.string().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, skip, SEEK_SET), 0);
        // The descriptor number has to be taken now, as the stream may not be touched after the
        // call.
        const int fd = fileno(f);
        const std::string digest = Hex(Md5OfFile(f));
#if !defined(_WIN32)
        errno = 0;
        // This must run before Md5OfBytes opens another file, which could reuse the same
        // descriptor number and make it look open.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";
        EXPECT_EQ(errno, EBADF);
#else
        static_cast<void>(fd);
#endif
        EXPECT_EQ(digest, Md5OfBytes(dir, std::string("0123456789abc").substr(skip)));
    }
}

}  // namespace
}  // namespace nol
