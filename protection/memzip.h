// Zip archives held in memory: the growth rule of the archive buffer that ZipToMemory writes
// into, and a reader for an archive that lies in a caller's buffer. Internal to protection/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nol {

inline constexpr size_t kArchiveStep = size_t{1} << 20;

// The largest archive the writer produces: lengths are 32-bit signed.
inline constexpr size_t kMaxArchiveLength = INT32_MAX;

// The capacity that replaces `capacity` before a write of `k` bytes at used length `used`, when
// used + k >= capacity: one more step plus the overshoot rounded down to whole steps, so the
// buffer always stays strictly larger than its content.
constexpr size_t GrownArchiveCapacity(size_t capacity, size_t used, size_t k) {
    return capacity + kArchiveStep + ((used + k - capacity) / kArchiveStep) * kArchiveStep;
}

// Allocates archive buffers (malloc-compatible: they are released with std::free). Tests replace
// it to make the buffer's growth fail; SetArchiveAllocator returns the allocator it replaced.
using ArchiveAllocator = void *(*)(size_t bytes);
ArchiveAllocator SetArchiveAllocator(ArchiveAllocator allocator);

// What the central directory records about an entry.
struct ArchiveEntryInfo {
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    uint32_t method = 0;
};

// Reads an archive in a caller's buffer, which must outlive the reader. Not copyable.
class MemoryArchiveReader {
  public:
    MemoryArchiveReader() = default;
    ~MemoryArchiveReader();
    MemoryArchiveReader(const MemoryArchiveReader &) = delete;
    MemoryArchiveReader &operator=(const MemoryArchiveReader &) = delete;

    // False for a length of 0 and for bytes without a valid end-of-central-directory record.
    bool Open(const uint8_t *data, size_t length);
    // The number of entries, from the archive's global information.
    bool EntryCount(uint64_t *count) const;
    // The record of entry 0, the first in central-directory order.
    bool FirstEntry(ArchiveEntryInfo *info) const;
    // Extracts entry 0 into `buffer` of `size` bytes. Returns the bytes delivered, or -1 when the
    // entry cannot be opened or read or (unless `checkCrc` is false) its CRC-32 does not match
    // when it is closed.
    int64_t ExtractFirstEntry(uint8_t *buffer, uint32_t size, bool checkCrc) const;

    struct Source {
        const uint8_t *data = nullptr;
        uint64_t length = 0;
        uint64_t position = 0;
        // Set by a read that hit the end: minizip takes a short read for an error only when
        // the stream reports one, and would otherwise read the missing bytes as zeros.
        bool shortRead = false;
    };

  private:
    Source source_;
    void *archive_ = nullptr;
};

}  // namespace nol
