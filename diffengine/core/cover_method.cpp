#include "diffengine/core/cover_method.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/matcher.h"
#include "diffengine/core/parallel.h"

namespace nol::delta {
namespace {

enum StreamId { kControl, kDiffRuns, kDiffBytes, kLiterals, kStreamCount };
constexpr StreamKind kKinds[kStreamCount] = {StreamKind::kCovers, StreamKind::kDiffRuns,
                                             StreamKind::kDiff, StreamKind::kLiteral};

constexpr uint64_t kKnownFlags = 0;
// Streams smaller than this unpack faster than a thread starts.
constexpr size_t kThreadWorthy = size_t{8} << 10;

// Largest raw size of each stream for `newSize` bytes of new data. The encoder never makes
// more (covers are at least 8 bytes long), the decoder allocates no more.
uint64_t StreamLimit(StreamId id, uint64_t newSize) {
    switch (id) {
        case kControl:
            return 3 * newSize + 16;
        case kDiffRuns:
            return 2 * newSize + 16;
        default:
            return newSize;
    }
}

uint64_t ZigZag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Collects the byte-wise differences of all covers, in cover order, as runs of non-zero bytes.
class DiffRunWriter {
  public:
    DiffRunWriter(size_t mergeGap, std::vector<uint8_t> *runs, std::vector<uint8_t> *bytes)
        : mergeGap_(mergeGap), runs_(runs), bytes_(bytes) {}

    void AddCover(const uint8_t *newBytes, const uint8_t *oldBytes, size_t len) {
        size_t k = 0;
        while (k < len) {
            k += CommonPrefix(newBytes + k, oldBytes + k, len - k);
            if (k == len) break;
            uint64_t at = base_ + k;
            if (open_ && at - runEnd_ <= mergeGap_) {
                for (uint64_t z = runEnd_; z < at; ++z) bytes_->push_back(0);
            } else {
                Flush();
                open_ = true;
                runStart_ = at;
            }
            bytes_->push_back(static_cast<uint8_t>(newBytes[k] - oldBytes[k]));
            runEnd_ = at + 1;
            ++k;
        }
        base_ += len;
    }

    void Flush() {
        if (!open_) return;
        AppendVarint(runs_, runStart_ - prevEnd_);
        AppendVarint(runs_, runEnd_ - runStart_ - 1);
        prevEnd_ = runEnd_;
        open_ = false;
    }

  private:
    size_t mergeGap_;
    std::vector<uint8_t> *runs_;
    std::vector<uint8_t> *bytes_;
    uint64_t base_ = 0;
    uint64_t prevEnd_ = 0;
    uint64_t runStart_ = 0;
    uint64_t runEnd_ = 0;
    bool open_ = false;
};

// Replays the difference runs onto the covers as they are copied.
class DiffRunReader {
  public:
    DiffRunReader(std::span<const uint8_t> runs, std::span<const uint8_t> bytes, uint64_t limit)
        : runs_(runs), bytes_(bytes), limit_(limit) {}

    bool Start() { return Next(); }

    // Adds the differences that fall on cover-space [base, base + len) to dst[0, len).
    bool Apply(uint64_t base, uint8_t *dst, size_t len) {
        const uint64_t end = base + len;
        while (have_ && runPos_ < end) {
            size_t n = static_cast<size_t>(std::min(runEnd_, end) - runPos_);
            if (n > bytes_.size() - bytePos_) return false;
            uint8_t *d = dst + (runPos_ - base);
            const uint8_t *s = bytes_.data() + bytePos_;
            for (size_t k = 0; k < n; ++k) d[k] = static_cast<uint8_t>(d[k] + s[k]);
            bytePos_ += n;
            runPos_ += n;
            if (runPos_ == runEnd_ && !Next()) return false;
        }
        return true;
    }

    bool Finished() const { return !have_ && runs_.AtEnd() && bytePos_ == bytes_.size(); }

  private:
    bool Next() {
        have_ = false;
        if (runs_.AtEnd()) return true;
        size_t skip = 0, lenMinusOne = 0;
        if (!runs_.ReadLength(limit_, &skip) || !runs_.ReadLength(limit_, &lenMinusOne)) {
            return false;
        }
        runPos_ = prevEnd_ + skip;
        runEnd_ = runPos_ + lenMinusOne + 1;
        if (runEnd_ > limit_) return false;
        prevEnd_ = runEnd_;
        have_ = true;
        return true;
    }

    ByteReader runs_;
    std::span<const uint8_t> bytes_;
    uint64_t limit_;
    size_t bytePos_ = 0;
    uint64_t runPos_ = 0, runEnd_ = 0, prevEnd_ = 0;
    bool have_ = false;
};

using Streams = std::array<std::vector<uint8_t>, kStreamCount>;

Status UnpackOne(int s, uint8_t coder, std::span<const uint8_t> packed, Streams *raw) {
    if ((*raw)[s].empty()) return Status::kOk;
    try {
        return UnpackStream(coder, kKinds[s], packed, (*raw)[s]);
    } catch (const std::bad_alloc &) {
        return Status::kOutOfMemory;
    }
}

// The streams are independent until they are combined, so the bigger ones unpack on threads
// of their own; when no thread can be started they unpack one after another.
Status UnpackAll(const std::array<uint8_t, kStreamCount> &coder,
                 const std::array<std::span<const uint8_t>, kStreamCount> &packed, Streams *raw) {
    std::array<Status, kStreamCount> status;
    status.fill(Status::kOk);
    std::vector<std::thread> threads;
    threads.reserve(kStreamCount);
    std::array<bool, kStreamCount> started{};
    size_t largest = 0;
    for (int s = 1; s < kStreamCount; ++s) {
        if ((*raw)[s].size() > (*raw)[largest].size()) largest = static_cast<size_t>(s);
    }
    for (int s = 0; s < kStreamCount; ++s) {
        if (static_cast<size_t>(s) == largest || (*raw)[s].size() < kThreadWorthy) continue;
        try {
            threads.emplace_back([&, s] { status[s] = UnpackOne(s, coder[s], packed[s], raw); });
            started[s] = true;
        } catch (const std::system_error &) {
            break;
        }
    }
    for (int s = 0; s < kStreamCount; ++s) {
        if (!started[s]) status[s] = UnpackOne(s, coder[s], packed[s], raw);
    }
    for (std::thread &t : threads) t.join();
    for (Status st : status) {
        if (st != Status::kOk) return st;
    }
    return Status::kOk;
}

}  // namespace

CoverResult EncodeCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                         const std::vector<Cover> &covers, const CoverEncoding &encoding,
                         const PackProgress &progress, std::vector<uint8_t> *out) {
    std::array<std::vector<uint8_t>, kStreamCount> raw;
    DiffRunWriter diffs(encoding.diffMergeGap, &raw[kDiffRuns], &raw[kDiffBytes]);
    size_t newPos = 0;
    PositionHistory history;
    for (const Cover &c : covers) {
        size_t gap = c.newPos - newPos;
        raw[kLiterals].insert(raw[kLiterals].end(), newData.begin() + newPos,
                              newData.begin() + c.newPos);
        uint64_t distance = 0;
        unsigned baseIndex = history.Nearest(c.oldPos, gap, &distance);
        int64_t base = static_cast<int64_t>(history.Base(baseIndex, gap));
        AppendVarint(&raw[kControl], gap);
        AppendVarint(&raw[kControl], c.len - 1);
        AppendVarint(&raw[kControl], baseIndex);
        AppendVarint(&raw[kControl], ZigZag(static_cast<int64_t>(c.oldPos) - base));
        diffs.AddCover(newData.data() + c.newPos, oldData.data() + c.oldPos, c.len);
        newPos = c.newPos + c.len;
        history.Push(c.oldPos, c.oldPos + c.len);
    }
    diffs.Flush();
    raw[kLiterals].insert(raw[kLiterals].end(), newData.begin() + newPos, newData.end());

    std::array<PackedStream, kStreamCount> packed;
    uint64_t total = 0;
    std::vector<int> work;  // the non-empty streams
    int lastNonEmpty = -1;
    for (int s = 0; s < kStreamCount; ++s) {
        if (raw[s].size() > StreamLimit(static_cast<StreamId>(s), newData.size())) {
            return CoverResult::kTooLarge;
        }
        total += raw[s].size();
        if (!raw[s].empty()) {
            work.push_back(s);
            lastNonEmpty = s;
        }
    }
    // The streams pack independently, each on a thread of its own.
    std::atomic<uint64_t> done{0};
    std::array<bool, kStreamCount> packedAll{};
    std::function<bool()> poll;
    if (progress) poll = [&] { return progress(done.load(), total); };
    bool finished = RunTasks(
        work.size(),
        [&](size_t w, const std::atomic<bool> &stop) {
            const int s = work[w];
            KeepGoing keepGoing = [&stop] { return !stop.load(); };
            packedAll[s] = PackStream(raw[s], encoding.effort, kKinds[s], keepGoing, &packed[s]);
            done += raw[s].size();
        },
        poll);
    for (int s : work) finished = finished && packedAll[s];
    if (!finished) return CoverResult::kCancelled;
    AppendVarint(out, 0);
    for (int s = 0; s < kStreamCount; ++s) AppendVarint(out, raw[s].size());
    for (int s = 0; s < kStreamCount; ++s) {
        if (raw[s].empty()) continue;
        out->push_back(packed[s].coder);
        if (s != lastNonEmpty) AppendVarint(out, packed[s].bytes.size());
    }
    for (int s = 0; s < kStreamCount; ++s) {
        out->insert(out->end(), packed[s].bytes.begin(), packed[s].bytes.end());
    }
    return CoverResult::kOk;
}

Status DecodeCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> body,
                    std::span<uint8_t> newData) {
    ByteReader reader(body);
    uint64_t flags = 0;
    NOL_CORRUPT_IF(!reader.ReadVarint(&flags) || (flags & ~kKnownFlags) != 0);
    std::array<size_t, kStreamCount> rawSize{};
    for (int s = 0; s < kStreamCount; ++s) {
        NOL_CORRUPT_IF(
            !reader.ReadLength(StreamLimit(static_cast<StreamId>(s), newData.size()), &rawSize[s]));
    }
    int lastNonEmpty = -1;
    for (int s = 0; s < kStreamCount; ++s) {
        if (rawSize[s] != 0) lastNonEmpty = s;
    }
    std::array<uint8_t, kStreamCount> coder{};
    std::array<size_t, kStreamCount> packedSize{};
    for (int s = 0; s < kStreamCount; ++s) {
        if (rawSize[s] == 0) continue;
        NOL_CORRUPT_IF(!reader.ReadByte(&coder[s]));
        if (s != lastNonEmpty) NOL_CORRUPT_IF(!reader.ReadLength(body.size(), &packedSize[s]));
    }
    std::array<std::span<const uint8_t>, kStreamCount> packed;
    for (int s = 0; s < kStreamCount; ++s) {
        if (rawSize[s] == 0) continue;
        if (s == lastNonEmpty) packedSize[s] = reader.Remaining();
        NOL_CORRUPT_IF(!reader.ReadBytes(packedSize[s], &packed[s]));
    }
    NOL_CORRUPT_IF(!reader.AtEnd());
    std::array<std::vector<uint8_t>, kStreamCount> raw;
    for (int s = 0; s < kStreamCount; ++s) raw[s].resize(rawSize[s]);
    if (Status st = UnpackAll(coder, packed, &raw); st != Status::kOk) return st;

    ByteReader control(raw[kControl]);
    std::span<const uint8_t> literals(raw[kLiterals]);
    DiffRunReader diffs(raw[kDiffRuns], raw[kDiffBytes], newData.size());
    NOL_CORRUPT_IF(!diffs.Start());
    size_t newPos = 0, litPos = 0;
    uint64_t coverSpace = 0;
    PositionHistory history;
    while (!control.AtEnd()) {
        size_t gap = 0, lenMinusOne = 0;
        uint64_t delta = 0;
        NOL_CORRUPT_IF(!control.ReadLength(newData.size() - newPos, &gap));
        NOL_CORRUPT_IF(gap > literals.size() - litPos);
        if (gap != 0) std::memcpy(newData.data() + newPos, literals.data() + litPos, gap);
        newPos += gap;
        litPos += gap;
        NOL_CORRUPT_IF(newPos == newData.size());
        NOL_CORRUPT_IF(!control.ReadLength(newData.size() - newPos - 1, &lenMinusOne));
        const size_t len = lenMinusOne + 1;
        size_t baseIndex = 0;
        NOL_CORRUPT_IF(!control.ReadLength(PositionHistory::kBases - 1, &baseIndex));
        NOL_CORRUPT_IF(!control.ReadVarint(&delta));
        // Bases are old positions or an old position plus a gap: both well below 2^62.
        int64_t base = static_cast<int64_t>(history.Base(static_cast<unsigned>(baseIndex), gap));
        int64_t d = UnZigZag(delta);
        NOL_CORRUPT_IF(d < -base || d > static_cast<int64_t>(oldData.size()));
        const uint64_t oldPos = static_cast<uint64_t>(base + d);
        NOL_CORRUPT_IF(oldPos > oldData.size() || len > oldData.size() - oldPos);
        std::memcpy(newData.data() + newPos, oldData.data() + oldPos, len);
        NOL_CORRUPT_IF(!diffs.Apply(coverSpace, newData.data() + newPos, len));
        newPos += len;
        coverSpace += len;
        history.Push(oldPos, oldPos + len);
    }
    const size_t tail = newData.size() - newPos;
    NOL_CORRUPT_IF(literals.size() - litPos != tail || !diffs.Finished());
    if (tail != 0) std::memcpy(newData.data() + newPos, literals.data() + litPos, tail);
    return Status::kOk;
}

}  // namespace nol::delta
