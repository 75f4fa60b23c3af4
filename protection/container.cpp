// CryptPatternBuffer: plain bytes <-> encrypted pattern file (header, tail byte, DES blocks of a
// one-entry zip archive).
#include "protection/container.h"

#include <algorithm>
#include <cstring>

#include "protection/cipher.h"
#include "protection/memzip.h"

namespace nol {

namespace {

constexpr size_t kWorkBytes = 256;
constexpr size_t kBlock = 8;
constexpr size_t kPrefixBytes = kContainerHeaderBytes + 1;  // header and tail byte

// Fuzzing builds read past CRC mismatches so that mutated archives reach the extraction.
#if defined(NOL_FUZZING)
constexpr bool kCheckCrc = false;
#else
constexpr bool kCheckCrc = true;
#endif

// Deflate cannot expand by more than 1032:1, stored data not at all; an entry that claims more
// cannot be extracted, so it is refused before a buffer of its claimed size is allocated.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kRatioSlack = 4096;

UniqueBytes Allocate(size_t bytes) {
    return UniqueBytes(static_cast<uint8_t *>(std::malloc(bytes)));
}

// The two buffers the pattern key is prepared in; PreparePatternKey leaves them zeroed.
struct KeyWork {
    UniqueBytes a{static_cast<uint8_t *>(std::malloc(kWorkBytes))};
    UniqueBytes b{static_cast<uint8_t *>(std::malloc(kWorkBytes))};
    bool ok() const { return a && b; }
    void Prepare() {
        PreparePatternKey(reinterpret_cast<char *>(a.get()), reinterpret_cast<char *>(b.get()));
    }
};

// Runs the cipher over `length` bytes in electronic-codebook blocks. The last block, when
// `length` ends inside it, is taken with zeros beyond the input; of its result `lastKeep` bytes
// are stored. Returns the bytes written to `out`.
size_t CipherRun(uint8_t *out, const uint8_t *in, size_t length, size_t lastKeep, int decrypt) {
    if (length == 0) return 0;
    const size_t blocks = (length + kBlock - 1) / kBlock;
    const size_t full = blocks - 1;
    CipherBlocks(out, in, full, decrypt);
    uint8_t last[kBlock] = {};
    std::memcpy(last, in + full * kBlock, length - full * kBlock);
    CipherBlock(last, last, decrypt);
    std::memcpy(out + full * kBlock, last, lastKeep);
    return full * kBlock + lastKeep;
}

int32_t Encrypt(const uint8_t *input, int32_t inputLength, KeyWork &work, UniqueBytes *output,
                uint32_t *outputLength) {
    int32_t n = 0;
    UniqueBytes archive = ZipToMemory(input, inputLength, kArchiveEntryName, &n);
    if (!archive || n <= 0) return CRYPT_ZIP_FAILED;
    const size_t archiveLength = static_cast<size_t>(n);
    const size_t padded = (archiveLength + kBlock - 1) / kBlock * kBlock;
    // The container's length is 32-bit signed like every other length.
    if (padded > static_cast<size_t>(INT32_MAX) - kPrefixBytes) return CRYPT_ZIP_FAILED;

    UniqueBytes out = Allocate(archiveLength + kPrefixBytes + kBlock);
    if (!out) return CRYPT_NO_MEMORY;
    std::memset(out.get(), 0, kPrefixBytes);
    out.get()[0] = 1;
    out.get()[1] = 1;
    out.get()[kContainerHeaderBytes] = static_cast<uint8_t>(archiveLength % kBlock);

    work.Prepare();
    CipherRun(out.get() + kPrefixBytes, archive.get(), archiveLength, kBlock, 0);
    *outputLength = static_cast<uint32_t>(kPrefixBytes + padded);
    *output = std::move(out);
    return CRYPT_OK;
}

int32_t Decrypt(const uint8_t *input, int32_t inputLength, KeyWork &work, UniqueBytes *output,
                uint32_t *outputLength) {
    const size_t length = static_cast<size_t>(inputLength);
    // Without a whole header and tail byte there is nothing to read.
    if (length < kPrefixBytes || input[0] != 1) return CRYPT_BAD_HEADER;
    const size_t tail = input[kContainerHeaderBytes];
    // The writer stores 0..7; 8 reads like 0, and more than a block cannot be taken.
    if (tail > kBlock) return CRYPT_BAD_ARCHIVE;

    const size_t enciphered = length - kPrefixBytes;
    UniqueBytes archive = Allocate(enciphered + kBlock);
    if (!archive) return CRYPT_NO_MEMORY;
    work.Prepare();
    const size_t lastKeep = tail == 0 ? kBlock : tail;
    const size_t archiveLength =
        CipherRun(archive.get(), input + kPrefixBytes, enciphered, lastKeep, 1);

    MemoryArchiveReader reader;
    if (!reader.Open(archive.get(), archiveLength)) return CRYPT_BAD_ARCHIVE;
    uint64_t entries = 0;
    if (!reader.EntryCount(&entries) || entries == 0) return CRYPT_BAD_ARCHIVE;
    ArchiveEntryInfo entry;
    if (!reader.FirstEntry(&entry) || entry.uncompressedSize > static_cast<uint64_t>(INT32_MAX)) {
        return CRYPT_BAD_ARCHIVE;
    }
    const uint64_t inputBytes = std::min<uint64_t>(entry.compressedSize, archiveLength);
    const uint64_t producible =
        entry.method == 0 ? inputBytes : inputBytes * kMaxDeflateRatio + kRatioSlack;
    if (entry.uncompressedSize > producible) return CRYPT_EXTRACT_FAILED;

    const auto size = static_cast<uint32_t>(entry.uncompressedSize);
    UniqueBytes plain = Allocate(size_t{size} + 1);
    if (!plain) return CRYPT_NO_MEMORY;
    if (reader.ExtractFirstEntry(plain.get(), size, kCheckCrc) != static_cast<int64_t>(size)) {
        return CRYPT_EXTRACT_FAILED;
    }
    plain.get()[size] = 0;
    *outputLength = size;
    *output = std::move(plain);
    return CRYPT_OK;
}

}  // namespace

// Encrypting accepts an empty input and packs an empty entry: a pattern set may hold an empty
// file, and refusing it here would make an update that carries one impossible to apply, while
// the container of an empty entry decrypts like any other. An empty container is still refused.
int32_t CryptPatternBuffer(const uint8_t *input, int32_t inputLength, UniqueBytes *output,
                           uint32_t *outputLength, int encrypt) {
    if (inputLength < 0 || (input == nullptr && inputLength != 0)) return CRYPT_NO_INPUT;
    if (encrypt == 0 && inputLength == 0) return CRYPT_NO_INPUT;
    KeyWork work;
    if (!work.ok()) return CRYPT_NO_MEMORY;
    return encrypt != 0 ? Encrypt(input, inputLength, work, output, outputLength)
                        : Decrypt(input, inputLength, work, output, outputLength);
}

}  // namespace nol
