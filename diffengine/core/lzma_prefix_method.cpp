/*
 * Wraps a raw LZMA stream that uses the old data as its dictionary into a body of one coder byte
 * plus stream, and unpacks it again, with one size limit gating the fit test, encoder and decoder
 * alike.
 */
#include "diffengine/core/lzma_prefix_method.h"

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/stream_codec.h"

namespace nol::delta {
namespace {

bool WithinSize(size_t oldSize, size_t newSize) {
    // Testing the old size first keeps the subtraction from wrapping: 5 MiB of old data leaves
    // room for 7 MiB of new.
    return oldSize <= kLzmaPrefixUpTo && newSize <= kLzmaPrefixUpTo - oldSize;
}

}  // namespace

bool LzmaPrefixFits(std::span<const uint8_t> oldData, size_t newSize, uint64_t memory) {
    return WithinSize(oldData.size(), newSize) && LzmaAfterMemory(oldData, newSize) <= memory;
}

Status EncodeLzmaPrefix(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        bool quick, ProgressMeter *meter, std::vector<uint8_t> *out) {
    if (!WithinSize(oldData.size(), newData.size())) return Status::kOutOfMemory;
    PackedStream packed;
    // The callback always reports step 0 of 1, so during packing it serves only to pass on a
    // cancel.
    if (!PackLzmaAfter(
            oldData, newData, quick, [meter] { return meter->Step(0, 1); }, &packed)) {
        return Status::kCancelled;
    }
    if (packed.bytes.empty()) return Status::kOutOfMemory;
    // Nothing is appended before this point, so the earlier failures leave `out` untouched; a
    // cancel at the final step leaves the body in it.
    out->push_back(packed.coder);
    out->insert(out->end(), packed.bytes.begin(), packed.bytes.end());
    return meter->Step(1, 1) ? Status::kOk : Status::kCancelled;
}

Status DecodeLzmaPrefix(std::span<const uint8_t> oldData, std::span<const uint8_t> body,
                        std::span<uint8_t> newData) {
    // Beyond the size the encoder stops at, the decoder's dictionary would outgrow the apply's
    // memory: no such payload is ever made.
    NOL_CORRUPT_IF(!WithinSize(oldData.size(), newData.size()) || body.empty());
    return UnpackLzmaAfter(oldData, body[0], body.subspan(1), newData);
}

}  // namespace nol::delta
