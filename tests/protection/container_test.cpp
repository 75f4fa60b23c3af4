/*
 * Packs pattern text into an enciphered zip container, unpacks it again and checks both forms byte
 * by byte. Crypt drives the container code in either direction, while Zip makes the bare archive,
 * so a container can be compared with the archive it should carry. That comparison works because
 * packing the same input twice gives the same bytes. EncipherArchive and DecipherArchive move
 * between the two forms, which lets a test alter an archive, or take one from another zip writer,
 * and wrap it again. The archive allocator is state shared between calls, so tests that replace it
 * hold an AllocatorScope while they pack.
 */
#include "protection/container.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_bytes.h"
#include "protection/memzip.h"
#include "support/temp_dir.h"

namespace nol {
namespace {

using test::DecipherArchive;
using test::EncipherArchive;
using test::kPrefix;

// First size and growth step of the archive buffer in the allocator tests. Being a size_t, it
// keeps products such as 3 * kMiB in size_t as well.
constexpr size_t kMiB = size_t{1} << 20;

// The same seed gives the same bytes on each run, so a failure can be repeated. Such bytes hardly
// compress, which makes the archive about as long as the input; the tests that need a large
// archive rely on this.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

// Text shaped like pattern rules.
std::string RuleText(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += "rule " + std::to_string(rng() % 100000) + " body contains \"spam" +
             std::to_string(rng() % 977) + "\" score " + std::to_string(rng() % 50) + "\n";
    }
    // The loop stops at the first whole line that reaches n, so the text may be too long here.
    // Cutting it gives exactly n bytes, with the last rule possibly broken off. For one seed, a
    // shorter text is a prefix of a longer one.
    s.resize(n);
    return s;
}

// Result of one Crypt call. On failure bytes stays empty; terminator keeps -1 unless a decryption
// succeeded, so a check for 0 cannot pass by default.
struct Crypted {
    int32_t code;
    std::string bytes;
    int terminator = -1;  // the byte after the output when decrypting
};

// Besides returning the result, this checks the output contract on each call: a code other than
// CRYPT_OK must leave the buffer null and the length 0. The code itself is left to the caller,
// since many tests expect a failure. The size is cast to int32_t, so inputs must stay below 2 GiB.
Crypted Crypt(const std::string &input, bool encrypt) {
    UniqueBytes out;
    uint32_t length = 0;
    const int32_t code =
        CryptPatternBuffer(reinterpret_cast<const uint8_t *>(input.data()),
                           static_cast<int32_t>(input.size()), &out, &length, encrypt ? 1 : 0);
    Crypted r{code, {}};
    if (code != CRYPT_OK) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0u);
        return r;
    }
    EXPECT_NE(out, nullptr);
    r.bytes.assign(reinterpret_cast<const char *>(out.get()), length);
    // Reads one byte beyond the reported length, so a decrypted buffer has to be at least length +
    // 1 bytes long. Containers are not held to this, hence the condition.
    if (!encrypt) r.terminator = out.get()[length];
    return r;
}

// Gives the archive that a container for the same input should hold. If packing fails, the failure
// is recorded and the result is an empty string.
std::string Zip(const std::string &input) {
    int32_t length = -1;
    UniqueBytes archive =
        ZipToMemory(reinterpret_cast<const uint8_t *>(input.data()),
                    static_cast<int32_t>(input.size()), kArchiveEntryName, &length);
    EXPECT_NE(archive, nullptr);
    return archive ? std::string(reinterpret_cast<const char *>(archive.get()), length) : "";
}

// Rounds up to whole 8-byte cipher blocks: 0 stays 0, 1 and 8 give 8, and 9 gives 16.
size_t Padded(size_t n) {
    return (n + 7) / 8 * 8;
}

TEST(CryptPatternBuffer, EncryptThenDecryptGivesTheInputBack) {
    // The small sizes lie on both sides of 8, but the blocks are filled by the archive, not by the
    // input, so the expected container size is worked out from the archive length below.
    const std::vector<std::pair<const char *, std::string>> inputs = {
        {"empty", ""},
        {"1 byte", "x"},
        {"7 bytes", RandomBytes(7, 7)},
        {"8 bytes", RandomBytes(8, 8)},
        {"9 bytes", RandomBytes(9, 9)},
        {"rule text", RuleText(20000)},
        {"3 MiB random, archive above 1 MiB", RandomBytes(3 * kMiB, 3)},
    };
    for (const auto &[name, input] : inputs) {
        SCOPED_TRACE(name);
        const Crypted container = Crypt(input, true);
        ASSERT_EQ(container.code, CRYPT_OK);
        const size_t n = Zip(input).size();
        // For an archive of 124 bytes, say, the blocks take 128 bytes and the tail byte is 124 % 8
        // = 4.
        ASSERT_EQ(container.bytes.size(), kPrefix + Padded(n));
        EXPECT_EQ(container.bytes[0], 1);
        EXPECT_EQ(container.bytes[1], 1);
        // The search stops at 1024 only when the tail byte is not zero. An input added to the list
        // therefore needs an archive length that is not a multiple of 8.
        EXPECT_EQ(container.bytes.find_first_not_of('\0', 2), 1024u) << "bytes 2..1023 are zero";
        EXPECT_EQ(static_cast<size_t>(container.bytes[1024]), n % 8);

        const Crypted plain = Crypt(container.bytes, false);
        ASSERT_EQ(plain.code, CRYPT_OK);
        EXPECT_TRUE(plain.bytes == input);
        EXPECT_EQ(plain.terminator, 0);
    }
}

// Finds a rule text whose archive length is congruent to `residue` modulo 8.
std::string InputWithArchiveResidue(size_t residue) {
    // The archive length depends on how well the text compresses and cannot be chosen directly, so
    // input lengths from 100 to 399 are tried until one fits.
    for (size_t n = 100; n < 400; ++n) {
        std::string input = RuleText(n, 5);
        if (Zip(input).size() % 8 == residue) return input;
    }
    // This records the failure without stopping the caller, which goes on with an empty input.
    ADD_FAILURE() << "no input found for residue " << residue;
    return {};
}

// Covers the two ends of the padding rule. An archive of 200 bytes fills 25 blocks with nothing to
// pad and has tail byte 0; one of 201 bytes takes 26 blocks, with tail byte 1 and seven bytes of
// padding.
TEST(CryptPatternBuffer, TailByteCountsTheArchiveBytesOfTheLastBlock) {
    {
        SCOPED_TRACE("archive length a multiple of 8");
        const std::string input = InputWithArchiveResidue(0);
        const std::string archive = Zip(input);
        const Crypted c = Crypt(input, true);
        ASSERT_EQ(c.code, CRYPT_OK);
        EXPECT_EQ(c.bytes.size(), kPrefix + archive.size()) << "no extra block";
        EXPECT_EQ(c.bytes[1024], 0);
        EXPECT_TRUE(DecipherArchive(c.bytes) == archive);
        // 8 takes the whole last block, as 0 does.
        std::string eight = c.bytes;
        eight[1024] = 8;
        EXPECT_TRUE(Crypt(eight, false).bytes == input);
    }
    {
        SCOPED_TRACE("archive length 8k + 1");
        const std::string input = InputWithArchiveResidue(1);
        const std::string archive = Zip(input);
        const Crypted c = Crypt(input, true);
        ASSERT_EQ(c.code, CRYPT_OK);
        EXPECT_EQ(c.bytes.size(), kPrefix + archive.size() + 7);
        EXPECT_EQ(c.bytes[1024], 1);
        // The whole last block deciphers to the archive's last byte and seven zeros.
        std::string full = c.bytes;
        // Tail byte 0 makes the whole last block count, so DecipherArchive returns the padding
        // that the tail byte 1 would have cut off.
        full[1024] = 0;
        const std::string blocks = DecipherArchive(full);
        EXPECT_TRUE(blocks == archive + std::string(7, '\0'));
        EXPECT_TRUE(Crypt(c.bytes, false).bytes == input);
    }
}

// Follows the archive from its end: the end record leads to the central directory, whose fields
// must agree with those of the local header. The compressed data is then compared with a separate
// zlib run.
TEST(ZipToMemory, WritesOneEntryWithTheFixedFields) {
    const std::string input = RuleText(50000);
    const std::string zip = Zip(input);
    // The end record alone takes 22 bytes, so an archive with an entry must be longer. Stopping
    // here also keeps the reads below within the string.
    ASSERT_GT(zip.size(), 22u);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(input.data()), static_cast<uInt>(input.size())));

    const test::ZipHeader local = test::ReadLocalHeader(zip, 0);
    const size_t end = test::EndRecordOffset(zip);
    ASSERT_EQ(test::Le32(zip, end), 0x06054b50u) << "end record without archive comment";
    // In the end record, offsets 8 and 10 hold the entry counts for this disk and in total, and
    // offset 20 the length of the archive comment.
    EXPECT_EQ(test::Le16(zip, end + 8), 1u);
    EXPECT_EQ(test::Le16(zip, end + 10), 1u);
    EXPECT_EQ(test::Le16(zip, end + 20), 0u);
    const size_t centralOffset = test::Le32(zip, end + 16);
    const test::CentralHeader central = test::ReadCentralHeader(zip, centralOffset);

    for (const test::ZipHeader &h : {local, central.h}) {
        EXPECT_EQ(h.name, "kavroptn.txt");
        EXPECT_EQ(h.flags, 0u) << "no encryption, no data descriptor";
        EXPECT_EQ(h.method, 8u);
        // Time and date are constants, so the archive does not depend on when it was packed.
        // Comparing two separate packings byte by byte relies on that.
        EXPECT_EQ(h.time, 0u);
        EXPECT_EQ(h.date, 0x0020u);
        EXPECT_EQ(h.crc, crc);
        EXPECT_EQ(h.size, input.size());
        // This tests the local header against the central one; for the central header it compares
        // a value with itself. Whether the size is right follows from the zlib comparison below.
        EXPECT_EQ(h.compressedSize, central.h.compressedSize);
        EXPECT_EQ(h.extraLength, 0u);
    }
    EXPECT_EQ(central.commentLength, 0u);
    EXPECT_EQ(central.internalAttributes, 0u);
    EXPECT_EQ(central.externalAttributes, 0u);
    EXPECT_EQ(central.localOffset, 0u);
    // Nothing (no data descriptor) between the entry's data and the central directory.
    const size_t dataOffset = 30 + local.nameLength;
    // Data starts after the 30 fixed bytes of the local header and the 12 characters of the name,
    // so at 42, because the extra field was found to be empty.
    EXPECT_EQ(centralOffset, dataOffset + local.compressedSize);

    // Raw deflate at the default level, 32 KiB window, memory level 8, default strategy: zlib
    // with those settings gives the same bytes.
    z_stream z{};
    ASSERT_EQ(
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
        Z_OK);
    // deflateBound needs the initialised stream. Its upper bound leaves enough room for a single
    // deflate call with Z_FINISH to reach Z_STREAM_END; the string is cut to the real length
    // afterwards.
    std::string expected(deflateBound(&z, input.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef *>(expected.data());
    z.avail_out = static_cast<uInt>(expected.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    expected.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_TRUE(zip.substr(dataOffset, local.compressedSize) == expected);

    // And the container carries exactly this archive.
    EXPECT_TRUE(DecipherArchive(Crypt(input, true).bytes) == zip);
}

// Tries the import that the scripts need rather than just looking for the program. Output is
// discarded, so a machine without Python shows a skipped test and no shell error.
bool HavePython() {
    return std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0;
}

TEST(ZipToMemory, ArchiveOpensInAnIndependentReader) {
    if (!HavePython()) GTEST_SKIP() << "python3 not available";
    test::TempDir dir;
    // Half of the entry is incompressible and half compresses well, so the reader meets both kinds
    // of data.
    const std::string input = RandomBytes(300000, 11) + RuleText(300000);
    test::WriteFile(dir / "a.zip", DecipherArchive(Crypt(input, true).bytes));
    test::WriteFile(dir / "expected", input);
    // A failed assert ends Python with a non-zero status, which is what the test looks at. The
    // shell takes the script in single quotes, so the script itself may use double quotes only.
    const std::string command =
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "assert z.namelist() == [\"kavroptn.txt\"]\n"
        "assert z.read(\"kavroptn.txt\") == open(sys.argv[2], \"rb\").read()' " +
        (dir / "a.zip").string() + " " + (dir / "expected").string();
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Replaces the archive allocator for one test.
class AllocatorScope {
  public:
    // SetArchiveAllocator hands back the allocator it replaces. Keeping that value lets scopes
    // nest, provided they end in reverse order.
    explicit AllocatorScope(ArchiveAllocator allocator)
        : previous_(SetArchiveAllocator(allocator)) {}
    // Restoring in the destructor also covers a test that an ASSERT leaves early; otherwise later
    // tests would pack with the replaced allocator.
    ~AllocatorScope() { SetArchiveAllocator(previous_); }

  private:
    ArchiveAllocator previous_;
};

// RecordingAllocate receives just a size, so its record has to live outside it. A test must clear
// the list before it starts.
std::vector<size_t> g_requests;
void *RecordingAllocate(size_t bytes) {
    g_requests.push_back(bytes);
    return std::malloc(bytes);
}
// Grants the first buffer of 1 MiB but refuses the next request, for 2 MiB, so packing fails in
// the middle of writing.
void *AllocateOneMiBAtMost(size_t bytes) {
    return bytes <= kMiB ? std::malloc(bytes) : nullptr;
}
void *AllocateNothing(size_t) {
    return nullptr;
}

TEST(ZipToMemory, ArchiveBufferStartsAtOneMiBAndGrowsByWholeMiB) {
    g_requests.clear();
    AllocatorScope scope(RecordingAllocate);
    const std::string zip = Zip(RandomBytes(3 * kMiB, 4));
    // Three MiB of random bytes give an archive of more than 3 MiB, which takes requests of 1, 2,
    // 3 and 4 MiB.
    ASSERT_GE(g_requests.size(), 4u);
    EXPECT_EQ(g_requests[0], kMiB);
    // minizip writes at most 64 KiB at a time, so every growth adds exactly one step.
    for (size_t i = 1; i < g_requests.size(); ++i)
        EXPECT_EQ(g_requests[i], g_requests[i - 1] + kMiB);
    EXPECT_GT(g_requests.back(), zip.size()) << "always strictly larger than the content";
    // The last growth took place because the content had reached the capacity one step below, so
    // the buffer is at most 1 MiB ahead.
    EXPECT_LE(g_requests.back(), zip.size() + kMiB);
}

TEST(ZipToMemory, GrowthRule) {
    struct Case {
        size_t capacity, used, k, grown;
    };
    // The new capacity adds one step more than the whole steps in the overshoot, used + k -
    // capacity. In the last row used + k is 5 MiB - 1, the overshoot is 2 MiB - 1 and holds one
    // whole step, so two steps are added and 3 MiB becomes 5 MiB.
    const Case cases[] = {
        {kMiB, kMiB - 10, 10, 2 * kMiB},           // u + k == c grows already
        {kMiB, kMiB - 1, 65536, 2 * kMiB},         // overshoot below a step
        {kMiB, 0, 3 * kMiB + kMiB / 2, 4 * kMiB},  // overshoot of 2.5 MiB keeps 2 whole steps
        {3 * kMiB, 3 * kMiB - 1, 2 * kMiB, 5 * kMiB},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GrownArchiveCapacity(c.capacity, c.used, c.k), c.grown);
        EXPECT_GT(GrownArchiveCapacity(c.capacity, c.used, c.k), c.used + c.k);
    }
}

TEST(ZipToMemory, FailedAllocationFailsThePackingWithItsLines) {
    struct Case {
        const char *name;
        ArchiveAllocator allocator;
        std::string expectedStdout;
    };
    const Case cases[] = {
        {"growth refused", AllocateOneMiBAtMost,
         "error in writing kavroptn.txt in the zipfile\nerror in closing kavroptn.txt\n"},
        {"no buffer at all", AllocateNothing,
         "error opening kavroptn.txt\nerror in opening kavroptn.txt in zipfile\n"
         "error in closing kavroptn.txt\n"},
    };
    // Must be incompressible and well above 1 MiB, or the first case would never ask for a second
    // buffer.
    const std::string input = RandomBytes(3 * kMiB, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AllocatorScope scope(c.allocator);
        // Starts at -1 so that the check for 0 shows that ZipToMemory sets the length on failure
        // too.
        int32_t length = -1;
        testing::internal::CaptureStdout();
        UniqueBytes archive =
            ZipToMemory(reinterpret_cast<const uint8_t *>(input.data()),
                        static_cast<int32_t>(input.size()), "kavroptn.txt", &length);
        // Pushes printed lines out of the stdio buffer before the capture is read.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expectedStdout);
        EXPECT_EQ(archive, nullptr);
        EXPECT_EQ(length, 0);

        // The second capture just keeps the expected error lines out of the test output; its text
        // is dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(Crypt(input, true).code, CRYPT_ZIP_FAILED);
        std::fflush(stdout);
        testing::internal::GetCapturedStdout();
    }
}

// An archive made by another zip writer, inside a container.
std::string PythonZip(const test::TempDir &dir, const std::string &script) {
    // The script runs between opening and closing the archive, which it knows as z. It sits inside
    // single quotes, so it must not contain any. A second call with the same directory overwrites
    // the first archive.
    const std::string path = (dir / "foreign.zip").string();
    const std::string command =
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], \"w\")\n" +
        script + "\nz.close()' " + path;
    EXPECT_EQ(std::system(command.c_str()), 0);
    return test::ReadFile(path);
}

// The name a container normally uses is given to the second entry, so choosing by name would
// return the wrong text. The first entry is stored, which shows that uncompressed data is read as
// well.
TEST(CryptPatternBuffer, TakesTheFirstEntryOfAnyArchive) {
    if (!HavePython()) GTEST_SKIP() << "python3 not available";
    test::TempDir dir;
    const std::string two =
        PythonZip(dir,
                  "z.writestr(\"zz_first.bin\", b\"first entry \" * 50, zipfile.ZIP_STORED)\n"
                  "z.writestr(\"kavroptn.txt\", b\"second entry\", zipfile.ZIP_DEFLATED)");
    const Crypted first = Crypt(EncipherArchive(two), false);
    ASSERT_EQ(first.code, CRYPT_OK);
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "first entry ";
    EXPECT_EQ(first.bytes, expected);

    const std::string none = PythonZip(dir, "pass");
    EXPECT_EQ(Crypt(EncipherArchive(none), false).code, CRYPT_BAD_ARCHIVE) << "no entry";
}

TEST(CryptPatternBuffer, RefusesBadContainers) {
    const std::string input = RuleText(3000);
    const std::string good = Crypt(input, true).bytes;
    const std::string zip = Zip(input);
    const size_t centralOffset = test::Le32(zip, test::EndRecordOffset(zip) + 16);

    // Takes the container by value, so good stays intact for the following rows.
    auto with = [](std::string s, size_t at, char value) {
        s.at(at) = value;
        return s;
    };
    // The archive with a 32-bit field changed in the local header (offset `local`, or none) and
    // in the central directory (offset relative to its header).
    auto patched = [&](size_t localAt, size_t centralAt, uint32_t value) {
        std::string z = zip;
        // 0 can stand for no change because a local header has its signature at that offset, which
        // no row alters.
        if (localAt != 0) test::PutLe32(z, localAt, value);
        test::PutLe32(z, centralOffset + centralAt, value);
        return EncipherArchive(z);
    };
    // The CRC is at offset 14 and the uncompressed size at 22 in a local header; the central
    // directory has them at 16 and 24.
    const uint32_t crc = test::Le32(zip, 14);
    const uint32_t size = test::Le32(zip, 22);

    struct Case {
        const char *name;
        std::string container;
        int32_t code;
    };
    // Each row spoils one thing, and the code tells which kind of check refused it. The single
    // byte 1 is a valid start, so that row fails for want of a tail byte. A size of 0x7ffffff0
    // still fits an int32_t and is refused in extraction, whereas 0x80000000 does not fit and gets
    // the other code.
    const Case cases[] = {
        {"empty", "", CRYPT_NO_INPUT},
        {"one byte", "\x01", CRYPT_BAD_HEADER},
        {"header without tail byte", good.substr(0, 1024), CRYPT_BAD_HEADER},
        {"byte 0 is 0", with(good, 0, 0), CRYPT_BAD_HEADER},
        {"byte 0 is 2", with(good, 0, 2), CRYPT_BAD_HEADER},
        {"header and tail byte only", good.substr(0, 1025), CRYPT_BAD_ARCHIVE},
        {"tail byte 9", with(good, 1024, 9), CRYPT_BAD_ARCHIVE},
        {"tail byte 255", with(good, 1024, '\xff'), CRYPT_BAD_ARCHIVE},
        {"last block cut off", good.substr(0, good.size() - 8), CRYPT_BAD_ARCHIVE},
        {"not an archive", EncipherArchive(RandomBytes(4000, 6)), CRYPT_BAD_ARCHIVE},
        {"wrong CRC", patched(14, 16, crc ^ 1), CRYPT_EXTRACT_FAILED},
        {"recorded size one more", patched(0, 24, size + 1), CRYPT_EXTRACT_FAILED},
        {"recorded size one less", patched(0, 24, size - 1), CRYPT_EXTRACT_FAILED},
        {"recorded size beyond what the data can give", patched(22, 24, 0x7ffffff0u),
         CRYPT_EXTRACT_FAILED},
        {"recorded size of 2 GiB", patched(22, 24, 0x80000000u), CRYPT_BAD_ARCHIVE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crypt(c.container, false).code, c.code);
    }

    UniqueBytes out;
    uint32_t length = 0;
    // A null pointer is refused in both directions even with a plausible length, and a negative
    // length even with a good pointer. The three calls share out, which must still be null at the
    // end.
    EXPECT_EQ(CryptPatternBuffer(nullptr, 5000, &out, &length, 0), CRYPT_NO_INPUT);
    EXPECT_EQ(CryptPatternBuffer(nullptr, 5000, &out, &length, 1), CRYPT_NO_INPUT);
    EXPECT_EQ(
        CryptPatternBuffer(reinterpret_cast<const uint8_t *>(good.data()), -1, &out, &length, 0),
        CRYPT_NO_INPUT);
    EXPECT_EQ(out, nullptr);
}

TEST(CryptPatternBuffer, HeaderBytesOneToTheEndAreIgnored) {
    const std::string input = RuleText(1000);
    std::string c = Crypt(input, true).bytes;
    const std::string noise = RandomBytes(1023, 12);
    // Replaces offsets 1 to 1023 and so spares byte 0 and the tail byte at 1024, which decryption
    // does read.
    c.replace(1, 1023, noise);
    const Crypted plain = Crypt(c, false);
    ASSERT_EQ(plain.code, CRYPT_OK);
    EXPECT_EQ(plain.bytes, input);
}

TEST(CryptPatternBuffer, DamagedContainersFailCleanly) {
    const std::string input = RuleText(6000) + RandomBytes(2000, 13);
    const std::string good = Crypt(input, true).bytes;
    // Cuts at each length from the bare prefix to one byte short, so both whole and broken last
    // blocks occur.
    for (size_t n = kPrefix; n < good.size(); ++n) {
        const int32_t code = Crypt(good.substr(0, n), false).code;
        EXPECT_TRUE(code == CRYPT_BAD_ARCHIVE || code == CRYPT_EXTRACT_FAILED)
            << "cut to " << n << ": " << code;
    }
    std::mt19937 rng(14);
    for (int i = 0; i < 3000; ++i) {
        std::string bad = good;
        // The position starts at kPrefix, so flips hit the enciphered blocks and not the header or
        // the tail byte.
        const size_t at = kPrefix + rng() % (good.size() - kPrefix);
        bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
        const Crypted r = Crypt(bad, false);
        // A flip in a field nobody checks (a version field, say) still reads correctly.
        if (r.code == CRYPT_OK) {
            // Success with other bytes than the input is the outcome this loop is there to catch.
            EXPECT_TRUE(r.bytes == input) << "flip at " << at;
        } else {
            EXPECT_TRUE(r.code == CRYPT_BAD_ARCHIVE || r.code == CRYPT_EXTRACT_FAILED)
                << "flip at " << at << ": " << r.code;
        }
    }
}

}  // namespace
}  // namespace nol
