// Entropy stage of one stream of the payload: stored, raw LZMA (no container, no end marker,
// first range-coder byte dropped) or a zstd frame without its magic number. The coder byte
// written before a stream selects one of them and, for LZMA, its lc/lp/pb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "diffengine/core/delta.h"

namespace nol::delta {

inline constexpr uint8_t kCoderStored = 0;
inline constexpr uint8_t kCoderLzmaFirst = 1;  // 1 + (pb * 5 + lp) * 9 + lc
inline constexpr uint8_t kCoderLzmaLast = 225;
inline constexpr uint8_t kCoderFields = 253;  // field-modelled varints, see field_codec.h
inline constexpr uint8_t kCoderZstd = 254;

enum class PackEffort {
    kFast,    // one quick zstd pass
    kStrong,  // several LZMA settings and strong zstd; the smallest wins
};

// What a stream holds decides which coders and LZMA literal contexts are worth trying.
enum class StreamKind { kCovers, kDiffRuns, kDiff, kLiteral };

struct PackedStream {
    uint8_t coder = kCoderStored;
    std::vector<uint8_t> bytes;
};

// Asked between chunks of work; false stops packing.
using KeepGoing = std::function<bool()>;

// One way of packing a stream: a coder and its setting.
struct PackTry {
    enum Method { kZstd, kFields, kLzma } method = kZstd;
    int level = 0;  // zstd level or LZMA preset
    uint32_t lc = 0, lp = 0, pb = 0;
    bool operator==(const PackTry &) const = default;
};

// The tries worth making on a stream of `size` bytes of `kind`, in the order in which a tie is
// decided (the earlier wins). The strong list holds every try of the fast one, so the strong
// stage never packs a stream larger than the fast one would.
std::vector<PackTry> PackTries(size_t size, PackEffort effort, StreamKind kind);

// About the memory one try takes on a stream of `size` bytes.
uint64_t PackTryMemory(size_t size, const PackTry &attempt);

// About how long one try takes on a stream of `size` bytes, in units of a quick pass over it.
uint64_t PackTryCost(size_t size, const PackTry &attempt);

// Makes one try; packed->bytes is left empty when the try gives nothing (a coder that cannot
// take the stream, or no gain). False only when `keepGoing` asked to stop.
bool RunPackTry(std::span<const uint8_t> raw, StreamKind kind, const PackTry &attempt,
                const KeepGoing &keepGoing, PackedStream *packed);

// Keeps in *best whichever of the two is smaller (*best on a tie); an empty candidate is none.
void KeepSmaller(PackedStream *best, PackedStream *candidate);

// Every try of PackTries one after another, the smallest kept (stored when none is smaller).
// False only when `keepGoing` asked to stop.
bool PackStream(std::span<const uint8_t> raw, PackEffort effort, StreamKind kind,
                const KeepGoing &keepGoing, PackedStream *packed);

// Whether a quick pass (zstd level 1 over at most the first MiB) saves less than 1/64 of the
// bytes: already-compressed or random data, on which no coder of this stage saves more than a
// few tenths of a percent, at many times the quick pass's cost.
bool LooksIncompressible(std::span<const uint8_t> raw);

// Raw LZMA as above whose matches may also reach back into `before`, the data taken to precede
// the stream (LZMA's preset dictionary), with lc 3, lp 0, pb 0 and a dictionary spanning both;
// `quick` makes a cheaper search. packed->bytes is left empty when it does not pack smaller;
// false only when `keepGoing` asked to stop. The preceding data is taken in before the first
// check of `keepGoing`.
inline constexpr uint32_t kLzmaAfterLc = 3;
bool PackLzmaAfter(std::span<const uint8_t> before, std::span<const uint8_t> raw, bool quick,
                   const KeepGoing &keepGoing, PackedStream *packed);

// About the memory PackLzmaAfter takes (UINT64_MAX when it cannot run).
uint64_t LzmaAfterMemory(std::span<const uint8_t> before, size_t size);

// Decodes what PackLzmaAfter packed with `coder`, exactly raw.size() bytes from all of `packed`
// (nothing may follow the stream); it takes a dictionary
// of before.size() + raw.size() bytes.
Status UnpackLzmaAfter(std::span<const uint8_t> before, uint8_t coder,
                       std::span<const uint8_t> packed, std::span<uint8_t> raw);

// Decodes exactly raw.size() bytes; kCorrupt when `packed` does not hold them.
Status UnpackStream(uint8_t coder, StreamKind kind, std::span<const uint8_t> packed,
                    std::span<uint8_t> raw);

}  // namespace nol::delta
