// The strong hash of old and new file contents (XXH3-128) and the header checksum (XXH3-64).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace nol::diff {

// XXH3-128 in its canonical byte order (big-endian, as xxh128sum prints it).
struct Hash128 {
    std::array<uint8_t, 16> bytes{};
    friend bool operator==(const Hash128 &, const Hash128 &) = default;
};

Hash128 StrongHash(std::span<const uint8_t> data);

// XXH3-64 of `data`, seed 0: the checksums of the header and of the payload.
uint64_t Checksum64(std::span<const uint8_t> data);

// The same checksum over data that arrives in pieces.
class Checksum64Stream {
  public:
    Checksum64Stream();
    ~Checksum64Stream();
    Checksum64Stream(const Checksum64Stream &) = delete;
    Checksum64Stream &operator=(const Checksum64Stream &) = delete;

    void Update(std::span<const uint8_t> data);
    uint64_t Digest() const;

  private:
    void *state_;
};

}  // namespace nol::diff
