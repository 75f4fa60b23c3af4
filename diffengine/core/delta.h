// The delta core shared by the build and apply sides of the difference engine: turns an old and
// a new byte sequence into a self-contained delta payload and back. It knows nothing of files,
// names or the difference-file container around the payload.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace nol::delta {

enum class Status {
    kOk,
    kCancelled,    // the progress function asked to stop
    kOutOfMemory,  // an allocation failed
    kCorrupt,      // the payload is malformed, or does not produce exactly the expected bytes
};

// The two build switches of the difference file (options word 0x200 and 5), each a trade of
// build time and memory against payload size (PAYLOAD.md).
struct EncodeOptions {
    bool thoroughMatcher = true;  // 0x200: suffix-array matcher instead of sampled hashes
    bool strongEntropy = true;    // 5: every entropy coder, the smallest kept
};

// Progress of Encode: 0 .. 32768, never decreasing; return false to cancel.
using Progress = std::function<bool(uint32_t value)>;

// Builds the payload that turns `oldData` into `newData`. `progress` may be empty.
Status Encode(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
              const EncodeOptions &options, const Progress &progress,
              std::vector<uint8_t> *payload);

// Reconstructs exactly newData.size() bytes from `oldData` and `payload` into `newData`.
// Any payload that is malformed, asks for bytes outside oldData, or does not fill newData
// exactly gives kCorrupt; it never reads or writes outside the three spans and never allocates
// more than a bound derived from newData.size() and payload.size().
Status Decode(std::span<const uint8_t> oldData, std::span<const uint8_t> payload,
              std::span<uint8_t> newData);

}  // namespace nol::delta
