// Reading and writing the fields of a difference file: bytes, little-endian fixed-width values
// and LEB128 varints. Every length that comes from a file is read through
// CheckedReader::ReadLength, and every byte through CheckedReader::Take, so a hostile file can
// only produce a failed read, never an over-read.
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

    // An LEB128 value (7 bits a byte, low bits first, high bit: more follows) of at most
    // kMaxVarintBytes bytes, in its shortest form, and not above `limit`; false (nothing
    // consumed) otherwise. The shortest form keeps one value to one encoding.
    static constexpr size_t kMaxVarintBytes = 5;
    bool ReadVarint(uint64_t limit, uint64_t *value) {
        const size_t start = offset_;
        uint64_t result = 0;
        for (size_t i = 0; i < kMaxVarintBytes && offset_ < bytes_.size(); ++i) {
            const uint8_t byte = bytes_[offset_++];
            result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) != 0) continue;
            if ((byte == 0 && i > 0) || result > limit) break;
            *value = result;
            return true;
        }
        offset_ = start;
        return false;
    }

    // A varint count of `unitBytes`-byte units that must not exceed `limit` and whose units must
    // all remain in the input; the one way a length is taken from a file.
    bool ReadLength(uint32_t limit, uint32_t unitBytes, uint32_t *length) {
        const size_t start = offset_;
        uint64_t value = 0;
        if (!ReadVarint(limit, &value) || value * unitBytes > Remaining()) {
            offset_ = start;
            return false;
        }
        *length = static_cast<uint32_t>(value);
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

inline void AppendVarint(std::vector<uint8_t> *out, uint64_t value) {
    while (value >= 0x80) {
        out->push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<uint8_t>(value));
}

inline size_t VarintBytes(uint64_t value) {
    size_t bytes = 1;
    for (; value >= 0x80; value >>= 7) ++bytes;
    return bytes;
}

}  // namespace nol::diff
