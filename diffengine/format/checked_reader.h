// Reading and writing the fixed-width little-endian fields of a difference file. Every length
// that comes from a file is read through CheckedReader::ReadLength, and every byte through
// CheckedReader::Take, so a hostile file can only produce a failed read, never an over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nol::diff {

class CheckedReader {
  public:
    explicit CheckedReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t Offset() const { return offset_; }
    size_t Remaining() const { return bytes_.size() - offset_; }

    // The next `count` bytes; false (nothing consumed) when fewer remain.
    bool Take(uint64_t count, std::span<const uint8_t> *out) {
        if (count > Remaining()) return false;
        *out = bytes_.subspan(offset_, static_cast<size_t>(count));
        offset_ += static_cast<size_t>(count);
        return true;
    }

    bool ReadU32(uint32_t *value) {
        std::span<const uint8_t> b;
        if (!Take(4, &b)) return false;
        *value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                 static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        return true;
    }

    bool ReadU64(uint64_t *value) {
        uint32_t low = 0;
        uint32_t high = 0;
        if (Remaining() < 8 || !ReadU32(&low) || !ReadU32(&high)) return false;
        *value = static_cast<uint64_t>(high) << 32 | low;
        return true;
    }

    // A u32 count of `unitBytes`-byte units that must not exceed `limit` and whose units must
    // all remain in the input; the one way a length is taken from a file.
    bool ReadLength(uint32_t limit, uint32_t unitBytes, uint32_t *length) {
        uint32_t value = 0;
        if (Remaining() < 4) return false;
        const size_t start = offset_;
        if (!ReadU32(&value) || value > limit ||
            static_cast<uint64_t>(value) * unitBytes > Remaining()) {
            offset_ = start;
            return false;
        }
        *length = value;
        return true;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

inline void AppendU32(std::vector<uint8_t> *out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

inline void AppendU64(std::vector<uint8_t> *out, uint64_t value) {
    AppendU32(out, static_cast<uint32_t>(value));
    AppendU32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace nol::diff
