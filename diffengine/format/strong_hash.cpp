/*
 * Wraps the XXH3 functions of xxHash so that callers handle only byte arrays and integers. A
 * Checksum64Stream owns one hash state for its whole life: Update feeds it pieces in order, and
 * Digest reads the result so far without ending the stream.
 */
#include "diffengine/format/strong_hash.h"

#include <cstring>
#include <new>

#include <xxhash.h>

namespace nol::diff {

Hash128 StrongHash(std::span<const uint8_t> data) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(data.data(), data.size()));
    Hash128 hash;
    static_assert(sizeof(canonical.digest) == sizeof(hash.bytes));
    std::memcpy(hash.bytes.data(), canonical.digest, hash.bytes.size());
    return hash;
}

uint64_t Checksum64(std::span<const uint8_t> data) {
    return XXH3_64bits(data.data(), data.size());
}

Checksum64Stream::Checksum64Stream() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    // A new state must be reset before its first update; this also selects seed 0, matching
    // Checksum64.
    XXH3_64bits_reset(static_cast<XXH3_state_t *>(state_));
}

Checksum64Stream::~Checksum64Stream() {
    XXH3_freeState(static_cast<XXH3_state_t *>(state_));
}

void Checksum64Stream::Update(std::span<const uint8_t> data) {
    XXH3_64bits_update(static_cast<XXH3_state_t *>(state_), data.data(), data.size());
}

uint64_t Checksum64Stream::Digest() const {
    return XXH3_64bits_digest(static_cast<const XXH3_state_t *>(state_));
}

}  // namespace nol::diff
