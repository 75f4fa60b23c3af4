// Adaptive binary range coder (11-bit probabilities, LZMA-style carry handling). The encoder
// drops the always-zero first byte and trailing zero bytes; the decoder reads missing bytes as
// zero, so any input decodes to something and the caller checks the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nol::delta {

using Prob = uint16_t;
inline constexpr Prob kProbInit = 1024;

class RangeEncoder {
  public:
    explicit RangeEncoder(std::vector<uint8_t> *out) : out_(out) {}

    void Bit(Prob *p, unsigned bit) {
        uint32_t bound = (range_ >> 11) * *p;
        if (bit == 0) {
            range_ = bound;
            *p = static_cast<Prob>(*p + ((2048 - *p) >> 5));
        } else {
            low_ += bound;
            range_ -= bound;
            *p = static_cast<Prob>(*p - (*p >> 5));
        }
        Normalize();
    }

    void Direct(uint64_t value, unsigned count) {
        while (count-- > 0) {
            range_ >>= 1;
            if ((value >> count) & 1) low_ += range_;
            Normalize();
        }
    }

    void Finish() {
        for (int i = 0; i < 5; ++i) ShiftLow();
        // The first byte is always zero and the decoder pads the end with zeros.
        if (out_->size() > start_) out_->erase(out_->begin() + static_cast<ptrdiff_t>(start_));
        while (out_->size() > start_ && out_->back() == 0) out_->pop_back();
    }

  private:
    void Normalize() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            ShiftLow();
        }
    }

    void ShiftLow() {
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t temp = cache_;
            do {
                out_->push_back(static_cast<uint8_t>(temp + carry));
                temp = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = static_cast<uint8_t>(low_ >> 24);
        }
        ++cacheSize_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::vector<uint8_t> *out_;
    size_t start_ = out_->size();
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cacheSize_ = 1;
};

class RangeDecoder {
  public:
    explicit RangeDecoder(std::span<const uint8_t> in) : in_(in) {
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | Next();
    }

    unsigned Bit(Prob *p) {
        uint32_t bound = (range_ >> 11) * *p;
        unsigned bit;
        if (code_ < bound) {
            range_ = bound;
            *p = static_cast<Prob>(*p + ((2048 - *p) >> 5));
            bit = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            *p = static_cast<Prob>(*p - (*p >> 5));
            bit = 1;
        }
        Normalize();
        return bit;
    }

    uint64_t Direct(unsigned count) {
        uint64_t value = 0;
        while (count-- > 0) {
            range_ >>= 1;
            unsigned bit = code_ >= range_ ? 1 : 0;
            if (bit) code_ -= range_;
            value = (value << 1) | bit;
            Normalize();
        }
        return value;
    }

    // True when the decoder has not run past the end by more than the padding it allows.
    bool WithinInput() const { return pos_ <= in_.size() + 4; }

  private:
    uint8_t Next() { return pos_ < in_.size() ? in_[pos_++] : (++pos_, 0); }

    void Normalize() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            code_ = (code_ << 8) | Next();
        }
    }

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    uint32_t code_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
};

}  // namespace nol::delta
