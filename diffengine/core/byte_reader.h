// Bounds-checked reading of payload bytes. Every length taken from a payload passes through
// here, so a hostile payload can only ever produce a failed read, never an over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/core/delta.h"

// Returns kCorrupt from the enclosing function when `cond` holds.
#define NOL_CORRUPT_IF(cond)                             \
    do {                                                 \
        if (cond) return ::nol::delta::Status::kCorrupt; \
    } while (0)

namespace nol::delta {

class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

    size_t Remaining() const { return data_.size() - pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }

    bool ReadByte(uint8_t *value) {
        if (pos_ >= data_.size()) return false;
        *value = data_[pos_++];
        return true;
    }

    // LEB128, at most 10 bytes; rejects values that do not fit 64 bits.
    bool ReadVarint(uint64_t *value) {
        uint64_t result = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            uint8_t byte = 0;
            if (!ReadByte(&byte)) return false;
            if (shift == 63 && byte > 1) return false;
            result |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                *value = result;
                return true;
            }
        }
        return false;
    }

    // A varint that must not exceed `limit`: the one way a payload states a length.
    bool ReadLength(uint64_t limit, size_t *value) {
        uint64_t v = 0;
        if (!ReadVarint(&v) || v > limit) return false;
        *value = static_cast<size_t>(v);
        return true;
    }

    bool ReadBytes(size_t count, std::span<const uint8_t> *out) {
        if (count > Remaining()) return false;
        *out = data_.subspan(pos_, count);
        pos_ += count;
        return true;
    }

    std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

inline void AppendVarint(std::vector<uint8_t> *out, uint64_t value) {
    while (value >= 0x80) {
        out->push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<uint8_t>(value));
}

}  // namespace nol::delta
