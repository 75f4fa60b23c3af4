#include "diffengine/core/zstd_method.h"

// For ZSTD_c_stableInBuffer (in the library since 1.4.9).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "diffengine/core/byte_reader.h"

namespace nol::delta {
namespace {

constexpr size_t kMagicSize = 4;
constexpr size_t kFeedChunk = size_t{1} << 20;

struct CCtxFree {
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// The window must span the whole old prefix plus the new data so that any old byte stays
// reachable to the last new byte.
int WindowLogFor(size_t oldSize, size_t newSize) {
    uint64_t span = static_cast<uint64_t>(oldSize) + newSize;
    // Smallest log whose power of two covers the span: 3000 old and 1096 new bytes give 4096, and
    // 4095 is 12 bits wide, so 12; one more byte gives 13. The test keeps a span of 0 from
    // wrapping around.
    int log = span <= 1 ? 0 : 64 - std::countl_zero(span - 1);
    return std::clamp(log, 10, 31);
}

bool Ok(size_t code) {
    return !ZSTD_isError(code);
}

Status ConfigureEncoder(ZSTD_CCtx *cctx, std::span<const uint8_t> oldData, size_t newSize,
                        const ZstdMethodOptions &options) {
    int windowLog = WindowLogFor(oldData.size(), newSize);
    bool ok = Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options.level)) &&
              Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog)) &&
              Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)) &&
              Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0)) &&
              Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0)) &&
              // The new data stays where it is while it is fed: read from there instead of
              // copied into a buffer of its size (the same frame, 5 MB less on a 5 MB file).
              Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1)) &&
              Ok(ZSTD_CCtx_setPledgedSrcSize(cctx, newSize));
    // The strong levels' hash table (2^22 entries at level 19 on inputs of a few MB) only seeds
    // the binary tree's search: 2^20 gave the same frames on every corpus pair that tries this
    // method, in 12 MB less and a little less time.
    if (ok && options.level >= 16 && windowLog > 21) {
        ok = Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, 20));
    }
    // Level 12 serves only as an estimate of level 19 before trying it: with tables of 2^20
    // entries (not 2^22 and 2^23) it takes 45 MB less on a 5 MB pair and makes the same
    // choices on every corpus pair.
    if (ok && options.level == 12 && windowLog > 21) {
        ok = Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, 20)) &&
             Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, 20));
    }
    // Where a hash table of 2^20 entries heads the binary trees of a few MB of data that has
    // few long matches (already-compressed data), each tree grows deep and the search takes
    // twice as long (4.8 + 4.5 MB of gzip data at level 22: 1.8 s against 1.1 s with 2^24).
    if (ok && options.tableLog != 0) {
        const int log = std::min(options.tableLog, windowLog);
        ok = Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, log)) &&
             Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, log));
    }
    if (ok && options.searchLog != 0) {
        ok = Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_searchLog, options.searchLog));
    }
    if (ok && (windowLog > 27 || options.longMatching)) {
        ok = Ok(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1));
    }
    if (ok && !oldData.empty()) {
        ok = Ok(ZSTD_CCtx_refPrefix(cctx, oldData.data(), oldData.size()));
    }
    return ok ? Status::kOk : Status::kOutOfMemory;
}

}  // namespace

Status EncodeZstdPrefix(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        const ZstdMethodOptions &options, ProgressMeter *meter,
                        std::vector<uint8_t> *out) {
    CCtxPtr cctx(ZSTD_createCCtx());
    if (!cctx) return Status::kOutOfMemory;
    if (Status s = ConfigureEncoder(cctx.get(), oldData, newData.size(), options);
        s != Status::kOk) {
        return s;
    }
    size_t frameStart = out->size();
    std::vector<uint8_t> chunk(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{newData.data(), 0, 0};
    for (;;) {
        // An end position, not a length: 2.5 MiB of input stops at 1, 2 and 2.5 MiB. Empty input
        // is last at once and still yields a frame.
        in.size = std::min(newData.size(), in.pos + kFeedChunk);
        bool last = in.size == newData.size();
        ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        size_t remaining = 0;
        do {
            ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
            remaining = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
            if (ZSTD_isError(remaining)) return Status::kOutOfMemory;
            // Before the last chunk it is enough that the input is consumed, as zstd may hold
            // output back; the last one repeats until nothing is left to flush.
            out->insert(out->end(), chunk.begin(), chunk.begin() + o.pos);
        } while (last ? remaining != 0 : in.pos < in.size);
        if (!meter->Step(in.pos, newData.size())) return Status::kCancelled;
        if (last) break;
    }
    // The magic number is implied by the method tag.
    if (out->size() - frameStart < kMagicSize) return Status::kOutOfMemory;
    // Erases from frameStart because the output may already hold the caller's bytes.
    out->erase(out->begin() + static_cast<ptrdiff_t>(frameStart),
               out->begin() + static_cast<ptrdiff_t>(frameStart + kMagicSize));
    return Status::kOk;
}

Status DecodeZstdPrefix(std::span<const uint8_t> oldData, std::span<const uint8_t> body,
                        std::span<uint8_t> newData) {
    std::vector<uint8_t> frame(kMagicSize + body.size());
    uint32_t magic = ZSTD_MAGICNUMBER;
    // Least significant byte first, as zstd stores it.
    for (size_t i = 0; i < kMagicSize; ++i) frame[i] = static_cast<uint8_t>(magic >> (8 * i));
    if (!body.empty()) std::memcpy(frame.data() + kMagicSize, body.data(), body.size());

    // Exactly one frame, and nothing after it.
    NOL_CORRUPT_IF(ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size());
    DCtxPtr dctx(ZSTD_createDCtx());
    if (!dctx) return Status::kOutOfMemory;
    NOL_CORRUPT_IF(!Ok(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31)));
    if (!oldData.empty()) {
        NOL_CORRUPT_IF(!Ok(ZSTD_DCtx_refPrefix(dctx.get(), oldData.data(), oldData.size())));
    }
    // One-shot decoding into the caller's buffer: zstd needs no window buffer of its own.
    size_t produced =
        ZSTD_decompressDCtx(dctx.get(), newData.data(), newData.size(), frame.data(), frame.size());
    // A frame that decodes to fewer bytes fails the size test; one that decodes to more is a zstd
    // error.
    NOL_CORRUPT_IF(ZSTD_isError(produced) || produced != newData.size());
    return Status::kOk;
}

}  // namespace nol::delta
