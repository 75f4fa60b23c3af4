// The one way bytes from outside are read: fixed-width little-endian values, LEB128 varints and
// lengths, each checked against what remains before a byte is used. Every format reads through
// it (the difference file, the joined pattern file), so a hostile file can only produce a failed
// read, never an over-read, and a bound is checked one way everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nol {

class CheckedReader {
  public:
    explicit CheckedReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t Offset() const { return offset_; }
    size_t Remaining() const { return bytes_.size() - offset_; }
    bool AtEnd() const { return offset_ == bytes_.size(); }
    // What has not been read yet.
    std::span<const uint8_t> Rest() const { return bytes_.subspan(offset_); }

    // The next `count` bytes; false (nothing consumed) when fewer remain.
    bool Take(uint64_t count, std::span<const uint8_t> *out) {
        if (count > Remaining()) return false;
        *out = bytes_.subspan(offset_, static_cast<size_t>(count));
        offset_ += static_cast<size_t>(count);
        return true;
    }

    bool ReadByte(uint8_t *value) {
        if (AtEnd()) return false;
        *value = bytes_[offset_++];
        return true;
    }

    bool ReadU32(uint32_t *value) {
        std::span<const uint8_t> b;
        if (!Take(4, &b)) return false;
        *value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                 static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        return true;
    }

    // A 32-bit two's-complement value, as the joined pattern file stores its counts and lengths.
    bool ReadI32(int32_t *value) {
        uint32_t bits = 0;
        if (!ReadU32(&bits)) return false;
        *value = static_cast<int32_t>(bits);
        return true;
    }

    bool ReadU64(uint64_t *value) {
        uint32_t low = 0;
        uint32_t high = 0;
        if (Remaining() < 8 || !ReadU32(&low) || !ReadU32(&high)) return false;
        *value = static_cast<uint64_t>(high) << 32 | low;
        return true;
    }

    // An LEB128 value (7 bits a byte, low bits first, high bit: more follows) that fits 64 bits,
    // in its shortest form, and not above `limit`; false (nothing consumed) otherwise. The
    // shortest form keeps one value to one encoding, and with it a value never takes more bytes
    // than VarintBytes(limit): at most 5 for a limit below 2^35.
    bool ReadVarint(uint64_t limit, uint64_t *value) {
        const size_t start = offset_;
        uint64_t result = 0;
        for (unsigned shift = 0; shift < 64 && !AtEnd(); shift += 7) {
            const uint8_t byte = bytes_[offset_++];
            if (shift == 63 && byte > 1) break;  // beyond 64 bits
            result |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) != 0) continue;
            if ((byte == 0 && shift > 0) || result > limit) break;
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

// The shortest LEB128 form of `value`, as CheckedReader::ReadVarint reads it.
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

}  // namespace nol
