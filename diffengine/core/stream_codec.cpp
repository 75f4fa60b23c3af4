#include "diffengine/core/stream_codec.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/field_codec.h"
#include "diffengine/core/lzma_allocator.h"

namespace nol::delta {
namespace {

constexpr size_t kZstdMagicSize = 4;
constexpr size_t kSmallStream = size_t{1} << 17;
constexpr size_t kMidStream = size_t{1} << 20;
constexpr size_t kBigStream = size_t{1} << 22;
constexpr size_t kPackChunk = size_t{1} << 20;

struct LzmaProps {
    uint32_t lc, lp, pb;
};

uint8_t LzmaCoder(LzmaProps p) {
    return static_cast<uint8_t>(kCoderLzmaFirst + (p.pb * 5 + p.lp) * 9 + p.lc);
}

bool LzmaPropsOf(uint8_t coder, LzmaProps *p) {
    if (coder < kCoderLzmaFirst || coder > kCoderLzmaLast) return false;
    unsigned v = coder - kCoderLzmaFirst;
    p->lc = v % 9;
    p->lp = (v / 9) % 5;
    p->pb = v / 45;
    return p->lc + p->lp <= LZMA_LCLP_MAX && p->pb <= LZMA_PB_MAX;
}

// The dictionary never needs to exceed the stream and what precedes it, so the decoder derives
// it from the sizes.
uint32_t DictFor(size_t rawSize, size_t before = 0) {
    return static_cast<uint32_t>(
        std::clamp<size_t>(rawSize + before, LZMA_DICT_SIZE_MIN, 1u << 30));
}

// `before`: the data taken to precede the stream, which its matches may reach into.
void SetLzmaOptions(lzma_options_lzma *opt, size_t rawSize, LzmaProps p,
                    std::span<const uint8_t> before = {}) {
    opt->dict_size = DictFor(rawSize, before.size());
    opt->preset_dict = before.empty() ? nullptr : before.data();
    opt->preset_dict_size = static_cast<uint32_t>(before.size());
    opt->lc = p.lc;
    opt->lp = p.lp;
    opt->pb = p.pb;
    opt->ext_flags = 0;
    opt->ext_size_low = static_cast<uint32_t>(rawSize);
    opt->ext_size_high = static_cast<uint32_t>(static_cast<uint64_t>(rawSize) >> 32);
}

// The encoders' match finders take tens of MB, freed and taken again try after try.
const lzma_allocator kLargeBlocks = {LzmaBlockAllocate, LzmaBlockFree, nullptr};

struct LzmaFree {
    void operator()(lzma_stream *s) const {
        lzma_end(s);
        delete s;
    }
};

// The longest matches preset 9 looks for: the longest LZMA codes on streams up to a MiB; above,
// where that search costs seconds, the preset's own (a few tenths of a percent larger).
void SetStrongSearch(lzma_options_lzma *opt, uint32_t preset, size_t rawSize) {
    if (preset >= 9 && rawSize <= kMidStream) opt->nice_len = 273;
}

// Packs in chunks so that a cancel is seen within a few MB of work. Returns false when the
// result would not be smaller than the input or when stopped; *stopped tells which.
bool PackLzmaWith(std::span<const uint8_t> raw, lzma_options_lzma opt, const KeepGoing &keepGoing,
                  std::vector<uint8_t> *out, bool *stopped) {
    *stopped = false;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::unique_ptr<lzma_stream, LzmaFree> strm(new lzma_stream(LZMA_STREAM_INIT));
    strm->allocator = &kLargeBlocks;
    if (lzma_raw_encoder(strm.get(), filters) != LZMA_OK) return false;
    // Room for as much as the stream, which the output seldom needs: the pages it never reaches
    // are never touched (a vector of that size would be zero-filled, every page taken).
    const size_t capacity = raw.size() + 64;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    strm->next_out = buffer.get();
    strm->avail_out = capacity;
    strm->next_in = raw.data();
    size_t fed = 0;
    for (;;) {
        size_t chunk = std::min(raw.size() - fed, kPackChunk);
        strm->avail_in += chunk;
        fed += chunk;
        lzma_action action = fed == raw.size() ? LZMA_FINISH : LZMA_RUN;
        lzma_ret r;
        do {
            r = lzma_code(strm.get(), action);
        } while (r == LZMA_OK && strm->avail_out != 0 &&
                 (action == LZMA_FINISH || strm->avail_in != 0));
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK || strm->avail_out == 0) return false;
        if (keepGoing && !keepGoing()) {
            *stopped = true;
            return false;
        }
    }
    size_t pos = capacity - strm->avail_out;
    // The range coder always starts with a zero byte.
    if (pos == 0 || buffer[0] != 0) return false;
    out->assign(buffer.get() + 1, buffer.get() + pos);
    return true;
}

bool PackLzma(std::span<const uint8_t> raw, LzmaProps p, uint32_t preset,
              const KeepGoing &keepGoing, std::vector<uint8_t> *out, bool *stopped) {
    lzma_options_lzma opt{};
    *stopped = false;
    if (lzma_lzma_preset(&opt, preset)) return false;
    SetLzmaOptions(&opt, raw.size(), p);
    SetStrongSearch(&opt, preset, raw.size());
    return PackLzmaWith(raw, opt, keepGoing, out, stopped);
}

// With `exact`, the stream must end with `packed`'s last byte.
Status UnpackLzma(LzmaProps p, std::span<const uint8_t> packed, std::span<uint8_t> raw,
                  std::span<const uint8_t> before = {}, bool exact = false) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 0)) return Status::kOutOfMemory;
    SetLzmaOptions(&opt, raw.size(), p, before);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    NOL_CORRUPT_IF(packed.size() > (SIZE_MAX >> 1));
    std::vector<uint8_t> in(packed.size() + 1, 0);
    std::copy(packed.begin(), packed.end(), in.begin() + 1);
    size_t inPos = 0, outPos = 0;
    lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, in.data(), &inPos, in.size(), raw.data(),
                                        &outPos, raw.size());
    if (r == LZMA_MEM_ERROR) return Status::kOutOfMemory;
    NOL_CORRUPT_IF((r != LZMA_OK && r != LZMA_STREAM_END) || outPos != raw.size());
    NOL_CORRUPT_IF(exact && inPos != in.size());
    return Status::kOk;
}

struct CCtxFree {
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

bool PackZstd(std::span<const uint8_t> raw, int level, std::vector<uint8_t> *out) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return false;
    int windowLog = std::clamp(static_cast<int>(std::bit_width(raw.size())), 10, 30);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_dictIDFlag, 0);
    // Untouched room, as for LZMA.
    const size_t capacity = ZSTD_compressBound(raw.size());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    size_t n = ZSTD_compress2(cctx.get(), buffer.get(), capacity, raw.data(), raw.size());
    if (ZSTD_isError(n) || n < kZstdMagicSize) return false;
    out->assign(buffer.get() + kZstdMagicSize, buffer.get() + n);
    return true;
}

Status UnpackZstd(std::span<const uint8_t> packed, std::span<uint8_t> raw) {
    NOL_CORRUPT_IF(packed.size() > (SIZE_MAX >> 1));
    std::vector<uint8_t> frame(kZstdMagicSize + packed.size());
    uint32_t magic = ZSTD_MAGICNUMBER;
    for (size_t i = 0; i < kZstdMagicSize; ++i) frame[i] = static_cast<uint8_t>(magic >> (8 * i));
    std::copy(packed.begin(), packed.end(), frame.begin() + kZstdMagicSize);
    NOL_CORRUPT_IF(ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size());
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return Status::kOutOfMemory;
    size_t n = ZSTD_decompressDCtx(dctx.get(), raw.data(), raw.size(), frame.data(), frame.size());
    NOL_CORRUPT_IF(ZSTD_isError(n) || n != raw.size());
    return Status::kOk;
}

// Field layouts of the varint streams; other kinds have none.
bool LayoutOf(StreamKind kind, FieldLayout *layout) {
    switch (kind) {
        case StreamKind::kCovers:
            *layout = {4, 1u << 3};
            return true;
        case StreamKind::kDiffRuns:
            *layout = {2, 0};
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<PackTry> PackTries(size_t size, PackEffort effort, StreamKind kind) {
    std::vector<PackTry> tries;
    if (size == 0) return tries;
    FieldLayout layout;
    const bool fields = LayoutOf(kind, &layout);
    // The fast stage: one quick pass; the structured coders are cheap enough on the usual
    // small streams.
    if (size > kBigStream) {
        tries.push_back({PackTry::kZstd, 6});
    } else {
        if (fields) tries.push_back({PackTry::kFields});
        tries.push_back(kind == StreamKind::kLiteral ? PackTry{PackTry::kLzma, 1, 3, 0, 0}
                                                     : PackTry{PackTry::kLzma, 1, 0, 0, 0});
    }
    if (effort == PackEffort::kFast) return tries;
    // The strong stage adds its own tries to those of the fast one, so it never packs larger.
    // Small streams try every coder; on big ones the runners-up never won by more than a
    // percent, so only the usual winners are tried.
    const bool small = size <= kSmallStream;
    if (small) tries.push_back({PackTry::kZstd, 22});
    if (fields && size > kBigStream) tries.push_back({PackTry::kFields});
    std::vector<PackTry> lzma;
    switch (kind) {
        case StreamKind::kLiteral:
            lzma = {{PackTry::kLzma, 9, 3, 0, 0},
                    {PackTry::kLzma, 9, 2, 0, 0},
                    {PackTry::kLzma, 9, 4, 0, 0},
                    {PackTry::kLzma, 9, 1, 0, 0}};
            break;
        case StreamKind::kDiff:
            lzma = {{PackTry::kLzma, 9, 0, 0, 0},
                    {PackTry::kLzma, 9, 1, 0, 0},
                    {PackTry::kLzma, 9, 0, 0, 2},
                    {PackTry::kLzma, 9, 2, 0, 0}};
            break;
        default:
            lzma = {{PackTry::kLzma, 9, 3, 0, 0},
                    {PackTry::kLzma, 9, 0, 0, 0},
                    {PackTry::kLzma, 9, 1, 0, 0},
                    {PackTry::kLzma, 9, 0, 0, 1}};
            break;
    }
    // Above a MiB the second setting never won by more than a few tenths of a percent.
    if (!small) lzma.resize(size <= kMidStream ? 2 : 1);
    tries.insert(tries.end(), lzma.begin(), lzma.end());
    return tries;
}

uint64_t PackTryCost(size_t size, const PackTry &attempt) {
    // Measured on the rule set's streams: preset 9 and zstd from level 19 run about ten times
    // as long as preset 1; zstd below 19 and the field coder about as long or less.
    const uint64_t per = attempt.method == PackTry::kLzma && attempt.level >= 9    ? 10
                         : attempt.method == PackTry::kZstd && attempt.level >= 19 ? 10
                                                                                   : 1;
    return per * size;
}

uint64_t PackTryMemory(size_t size, const PackTry &attempt) {
    switch (attempt.method) {
        case PackTry::kZstd:
            return 2 * static_cast<uint64_t>(size) + (uint64_t{16} << 20);
        case PackTry::kFields:
            return static_cast<uint64_t>(size) + (uint64_t{1} << 20);
        case PackTry::kLzma:
            break;
    }
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, static_cast<uint32_t>(attempt.level))) return 0;
    SetLzmaOptions(&opt, size, LzmaProps{attempt.lc, attempt.lp, attempt.pb});
    SetStrongSearch(&opt, static_cast<uint32_t>(attempt.level), size);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t coder = lzma_raw_encoder_memusage(filters);
    // The output buffer is as large as the stream.
    return (coder == UINT64_MAX ? 0 : coder) + size;
}

bool RunPackTry(std::span<const uint8_t> raw, StreamKind kind, const PackTry &attempt,
                const KeepGoing &keepGoing, PackedStream *packed) {
    packed->bytes.clear();
    bool ok = false;
    switch (attempt.method) {
        case PackTry::kZstd:
            packed->coder = kCoderZstd;
            ok = PackZstd(raw, attempt.level, &packed->bytes);
            break;
        case PackTry::kFields: {
            FieldLayout layout;
            packed->coder = kCoderFields;
            ok = LayoutOf(kind, &layout) && PackFields(raw, layout, &packed->bytes);
            break;
        }
        case PackTry::kLzma: {
            const LzmaProps p{attempt.lc, attempt.lp, attempt.pb};
            packed->coder = LzmaCoder(p);
            bool stopped = false;
            ok = PackLzma(raw, p, static_cast<uint32_t>(attempt.level), keepGoing, &packed->bytes,
                          &stopped);
            if (stopped) return false;
            break;
        }
    }
    if (!ok) packed->bytes.clear();
    return !keepGoing || keepGoing();
}

bool PackStream(std::span<const uint8_t> raw, PackEffort effort, StreamKind kind,
                const KeepGoing &keepGoing, PackedStream *packed) {
    PackedStream &best = *packed;
    best.coder = kCoderStored;
    best.bytes.assign(raw.begin(), raw.end());
    PackedStream candidate;
    for (const PackTry &attempt : PackTries(raw.size(), effort, kind)) {
        if (!RunPackTry(raw, kind, attempt, keepGoing, &candidate)) return false;
        KeepSmaller(&best, &candidate);
    }
    return true;
}

bool LooksIncompressible(std::span<const uint8_t> raw) {
    const std::span<const uint8_t> sample = raw.first(std::min(raw.size(), kPackChunk));
    std::vector<uint8_t> packed;
    if (sample.empty() || !PackZstd(sample, 1, &packed)) return true;
    return packed.size() + sample.size() / 64 >= sample.size();
}

void KeepSmaller(PackedStream *best, PackedStream *candidate) {
    if (!candidate->bytes.empty() && candidate->bytes.size() < best->bytes.size()) {
        std::swap(*best, *candidate);
    }
}

Status UnpackStream(uint8_t coder, StreamKind kind, std::span<const uint8_t> packed,
                    std::span<uint8_t> raw) {
    if (coder == kCoderStored) {
        NOL_CORRUPT_IF(packed.size() != raw.size());
        if (!raw.empty()) std::memcpy(raw.data(), packed.data(), raw.size());
        return Status::kOk;
    }
    if (coder == kCoderZstd) return UnpackZstd(packed, raw);
    if (coder == kCoderFields) {
        FieldLayout layout;
        NOL_CORRUPT_IF(!LayoutOf(kind, &layout));
        return UnpackFields(packed, layout, raw);
    }
    LzmaProps p;
    NOL_CORRUPT_IF(!LzmaPropsOf(coder, &p));
    return UnpackLzma(p, packed, raw);
}

// LZMA after preceding data: preset 9 extreme with the longest matches; the quick form searches
// hash chains only 32 deep for matches up to 128 bytes (a tenth to a half of the time, and up to
// a third larger on repetitive text).
bool LzmaAfterOptions(std::span<const uint8_t> before, size_t size, bool quick,
                      lzma_options_lzma *opt) {
    if (lzma_lzma_preset(opt, 9 | LZMA_PRESET_EXTREME)) return false;
    SetLzmaOptions(opt, size, LzmaProps{kLzmaAfterLc, 0, 0}, before);
    opt->nice_len = 273;
    if (quick) {
        opt->mf = LZMA_MF_HC4;
        opt->depth = 32;
        opt->nice_len = 128;
    }
    return true;
}

uint64_t LzmaAfterMemory(std::span<const uint8_t> before, size_t size) {
    lzma_options_lzma opt{};
    if (!LzmaAfterOptions(before, size, false, &opt)) return UINT64_MAX;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t coder = lzma_raw_encoder_memusage(filters);
    return coder == UINT64_MAX ? coder : coder + size;
}

bool PackLzmaAfter(std::span<const uint8_t> before, std::span<const uint8_t> raw, bool quick,
                   const KeepGoing &keepGoing, PackedStream *packed) {
    packed->coder = LzmaCoder(LzmaProps{kLzmaAfterLc, 0, 0});
    packed->bytes.clear();
    lzma_options_lzma opt{};
    bool stopped = false;
    if (!LzmaAfterOptions(before, raw.size(), quick, &opt) ||
        !PackLzmaWith(raw, opt, keepGoing, &packed->bytes, &stopped)) {
        packed->bytes.clear();
    }
    return !stopped;
}

Status UnpackLzmaAfter(std::span<const uint8_t> before, uint8_t coder,
                       std::span<const uint8_t> packed, std::span<uint8_t> raw) {
    LzmaProps p;
    NOL_CORRUPT_IF(!LzmaPropsOf(coder, &p));
    return UnpackLzma(p, packed, raw, before, true);
}

}  // namespace nol::delta
