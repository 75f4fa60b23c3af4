#include "diffengine/core/delta.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <system_error>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/cover_builder.h"
#include "diffengine/core/cover_method.h"
#include "diffengine/core/lzma_prefix_method.h"
#include "diffengine/core/matcher.h"
#include "diffengine/core/parallel.h"
#include "diffengine/core/progress_meter.h"
#include "diffengine/core/reference_model.h"
#include "diffengine/core/stream_codec.h"
#include "diffengine/core/wasm_model.h"
#include "diffengine/core/zstd_method.h"
#include "platform/platform.h"
#include "platform/threads.h"

namespace nol::delta {
namespace {

// First payload byte: which method produced the rest (the cover method's tags are its own).
constexpr uint8_t kMethodZstdPrefix = 1;
// A payload of another method over the old data with its WebAssembly operands renumbered.
constexpr uint8_t kMethodWasmRenumbered = 4;
constexpr uint8_t kMethodLzmaPrefix = 5;

// Progress scale: indexes and covers (to kCoversEnd), entropy stage, prefix-LZ trial.
constexpr uint32_t kCoversEnd = kProgressMax / 2;
constexpr uint32_t kPackEnd = kProgressMax * 15 / 16;

// Small pairs also try the prefix LZ method: cheap at that size, and it wins when the new
// data repeats itself more than it repeats the old.
constexpr size_t kTryPrefixLzUpTo = size_t{256} << 10;

// Up to this size of each input the strong entropy stage also tries the prefix LZ method where
// a quick pass of it promises to beat the covers: on text whose changes are new lines spelled
// from pieces of the old (far releases of JSON, declarations), an optimal parse over the old
// data as one dictionary beats covers plus literals by up to a fifth. The quick pass (level 3)
// takes a few hundredths of a second; level 19 a few tenths per MB, so it is made only where
// it may win: its payload has been 0.51 to 0.80 of the quick pass's on text and 0.72 to 0.99 on
// binary data, and it is tried when 0.6 of the quick pass is smaller than the covers.
constexpr size_t kEstimatePrefixLzUpTo = size_t{8} << 20;
constexpr size_t kPrefixLzPromiseNum = 3, kPrefixLzPromiseDen = 5;
constexpr int kPrefixLzQuickLevel = 3;
// Where the quick pass promises, a second one at level 12 (a twentieth of level 19's time)
// tells better: L12 * L12 / L3 has been 0.91 to 1.04 of level 19's payload on the corpus,
// where the fixed 0.6 had missed by up to a third (a 4.8 MB demo rule set: covers 91,511 bytes,
// the quick pass 121,553, level 19 94,313 in 1.3 s for nothing). Level 19 is tried where that
// projection is below the covers (on every corpus pair that tries the method, it tells the
// wins from the losses).
// (The level's tables are cut for this use: see zstd_method.cpp.)
constexpr int kPrefixLzCheckLevel = 12;

// The encoder keeps its peak memory, both inputs included, within five times the old data
// (twice both inputs when the new data is much the larger), and allows itself 512 MiB whatever
// the sizes (a sparse index loses up to a sixth of the payload's size on some data, not worth it
// for small inputs). What the index may take is what the inputs and the covers leave of it.
uint64_t MemoryBudget(std::span<const uint8_t> oldData, std::span<const uint8_t> newData) {
    const uint64_t inputs = uint64_t{oldData.size()} + newData.size();
    return std::max({uint64_t{512} << 20, 5 * uint64_t{oldData.size()}, 2 * inputs});
}

constexpr uint64_t kPackSlack = uint64_t{8} << 20;

// What is left for one step of work beside the inputs, the covers and the process itself (the
// code, the threads' stacks and the caller's own working memory).
uint64_t WorkMemory(std::span<const uint8_t> oldData, std::span<const uint8_t> newData) {
    const uint64_t taken =
        uint64_t{oldData.size()} + newData.size() + (uint64_t{64} << 20) + newData.size() / 8;
    const uint64_t budget = MemoryBudget(oldData, newData);
    return budget > taken ? budget - taken : 0;
}

// Up to this size the thorough matcher's cover settings are compared on all the new data, and
// option 0 packs the covers of every one of them.
constexpr size_t kSampledWhole = size_t{4} << 20;

// Whether the new data looks like binary data rather than text: more than 1/64 of control
// bytes (other than tab, line feed and carriage return) in a few slices of it.
bool LooksBinary(std::span<const uint8_t> newData) {
    constexpr size_t kSlices = 4, kSlice = size_t{16} << 10;
    size_t seen = 0, control = 0;
    for (size_t k = 0; k < kSlices; ++k) {
        const size_t from =
            newData.size() <= kSlice ? 0 : (newData.size() - kSlice) / (kSlices - 1) * k;
        const size_t to = std::min(newData.size(), from + kSlice);
        for (size_t i = from; i < to; ++i) {
            const uint8_t b = newData[i];
            control += b < 0x20 && b != '\t' && b != '\n' && b != '\r';
        }
        seen += to - from;
    }
    return control * 64 > seen;
}

// Ways of choosing covers. Text whose new lines are spelled from pieces of the old data gains
// from short far matches (the first); sorted lists and the like lose by them (the second). In
// code and binary records a differing byte is often better left to a new cover than absorbed
// on the strength of the next 16 bytes (the third, for binary data only: absorbing on 8; on the
// corpus's small binaries 0.6-2.9 % smaller, elsewhere the same).
// The thorough matcher tries them all; the fast one cannot afford to.
std::vector<CoverParams> CandidateParams(const EncodeOptions &options,
                                         std::span<const uint8_t> newData) {
    CoverParams near;
    if (!options.thoroughMatcher) return {near};
    CoverParams far = near;
    far.minMatch = 16;
    far.nearBits = 4;
    far.farPerBit = 2;
    // The third only where the settings are compared on all the new data: on samples of big
    // binaries it has won and then lost on the whole (a shared object, 1.2 %).
    if (newData.size() > kSampledWhole || !LooksBinary(newData)) return {near, far};
    CoverParams tight = near;
    tight.window = 8;
    return {near, far, tight};
}

// Slices of the new data on which the candidate settings are compared: all of it when small.
std::vector<std::span<const uint8_t>> Samples(std::span<const uint8_t> newData) {
    constexpr size_t kSlices = 4, kSlice = size_t{1} << 19;
    static_assert(2 * kSlices * kSlice == kSampledWhole);
    if (newData.size() <= kSampledWhole) return {newData};
    std::vector<std::span<const uint8_t>> out;
    for (size_t k = 0; k < kSlices; ++k) {
        out.push_back(newData.subspan((newData.size() - kSlice) / (kSlices - 1) * k, kSlice));
    }
    return out;
}

struct Choice {
    size_t index = 0;
    // When the samples were all the new data: the covers of every candidate, by index.
    std::vector<std::vector<Cover>> covers;
};

// Picks the candidate whose covers pack smallest with the quick entropy stage. The
// candidates are tried at the same time, on threads of their own. With `every`, when the
// samples are all the new data, the caller takes the covers of every candidate and the choice
// does not matter: they are built, not packed.
Status ChooseParams(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                    const Matcher &matcher, const std::vector<CoverParams> &candidates, bool every,
                    ProgressMeter *meter, Choice *choice) {
    const auto samples = Samples(newData);
    const bool whole = samples.size() == 1 && samples[0].size() == newData.size();
    const bool pack = !(every && whole);
    // One trial per candidate and sample, all at the same time.
    const size_t trials = candidates.size() * samples.size();
    std::vector<size_t> sizes(trials, SIZE_MAX);
    std::vector<std::vector<Cover>> covers(trials);
    std::vector<Status> status(trials, Status::kOk);
    std::atomic<size_t> done{0};
    auto trial = [&](size_t t, const std::atomic<bool> &stop) {
        const size_t c = t / samples.size();
        const std::span<const uint8_t> sample = samples[t % samples.size()];
        ProgressMeter inner([&stop](uint32_t) { return !stop.load(); });
        CoverEncoding quick;
        quick.effort = PackEffort::kFast;
        status[t] = BuildCovers(oldData, sample, matcher, candidates[c], &inner, &covers[t]);
        if (status[t] != Status::kOk) return;
        std::vector<uint8_t> packed;
        if (!pack) {
            sizes[t] = 0;
        } else if (EncodeCovers(oldData, sample, covers[t], quick, {}, &packed) ==
                   CoverResult::kOk) {
            sizes[t] = packed.size();
        }
        ++done;
    };
    if (!RunTasks(trials, trial, [&] { return meter->Step(done.load(), trials); })) {
        return Status::kCancelled;
    }
    std::vector<size_t> total(candidates.size(), 0);
    for (size_t t = 0; t < trials; ++t) {
        if (status[t] != Status::kOk) return status[t];
        size_t &sum = total[t / samples.size()];
        sum = sizes[t] == SIZE_MAX || sum == SIZE_MAX ? SIZE_MAX : sum + sizes[t];
    }
    // Another setting than the first must win clearly: samples are a few MB of the new data,
    // and on a near tie there the first setting has been the safer one on the whole of it.
    for (size_t c = 1; c < candidates.size(); ++c) {
        if (total[c] != SIZE_MAX && total[c] + total[c] / 50 < total[choice->index]) {
            choice->index = c;
        }
    }
    bool all = whole;
    for (size_t size : total) all = all && size != SIZE_MAX;
    if (all) choice->covers.swap(covers);
    return Status::kOk;
}

// The covers a matcher gives with each of `params`, one set per entry. Phases: index, covers.
template <class Index>
Status CoversOf(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                const std::vector<CoverParams> &params, ProgressMeter *meter, uint32_t from,
                uint32_t to, std::vector<std::vector<Cover>> *sets) {
    Index index;
    const uint32_t mid = from + (to - from) / 2;
    meter->BeginPhase(from, mid);
    if (Status s = index.Build(oldData, meter); s != Status::kOk) return s;
    for (size_t k = 0; k < params.size(); ++k) {
        meter->BeginPhase(
            mid + (to - mid) * static_cast<uint32_t>(k) / static_cast<uint32_t>(params.size()),
            mid + (to - mid) * static_cast<uint32_t>(k + 1) / static_cast<uint32_t>(params.size()));
        sets->emplace_back();
        if (Status s = BuildCovers(oldData, newData, index, params[k], meter, &sets->back());
            s != Status::kOk) {
            return s;
        }
    }
    return Status::kOk;
}

// Bytes of the new data that `covers` leave to literals.
uint64_t Uncovered(std::span<const uint8_t> newData, const std::vector<Cover> &covers) {
    uint64_t covered = 0;
    for (const Cover &c : covers) covered += c.len;
    return newData.size() - covered;
}

// Whether coding `covers`, which leave `literals` bytes to literals, takes no more than `budget`
// bytes, counting the literals, the bytes that differ inside covers and 8 bytes a cover.
bool CodesWithin(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                 const std::vector<Cover> &covers, uint64_t literals, uint64_t budget) {
    uint64_t cost = 8 * uint64_t{covers.size()} + literals;
    for (const Cover &c : covers) {
        if (cost > budget) return false;
        const uint8_t *o = oldData.data() + c.oldPos, *n = newData.data() + c.newPos;
        for (size_t i = 0; i < c.len && cost <= budget; ++i) cost += o[i] != n[i];
    }
    return cost <= budget;
}

// The covers of `covers` that fall inside new[from, from + size), cut to it, at their places.
std::vector<Cover> CoversWithin(const std::vector<Cover> &covers, size_t from, size_t size) {
    std::vector<Cover> out;
    auto it = std::lower_bound(covers.begin(), covers.end(), from,
                               [](const Cover &c, size_t at) { return c.newPos + c.len <= at; });
    for (; it != covers.end() && it->newPos < from + size; ++it) {
        const size_t start = std::max(it->newPos, from);
        const size_t end = std::min(it->newPos + it->len, from + size);
        out.push_back({start, it->oldPos + (start - it->newPos), end - start});
    }
    return out;
}

// Big new data outside x86 code, where what option 0 needs of the fast matcher's covers is
// mostly how many literals they leave beside the thorough matcher's (FastMayWin): the fast
// matcher covers a slice of kFastSlice in the middle of each kFastSliceEvery of it, and the rest
// only where they are packed after all (on the rule set, 113 MB, a tenth of the build's CPU).
constexpr size_t kFastSampleFrom = size_t{16} << 20;
constexpr size_t kFastSlice = size_t{4} << 20, kFastSliceEvery = size_t{16} << 20;

// The fast matcher's covers of the new data: of all of it where `slices` is empty, else of those
// slices only ({from, size} of the new data), at their places in it.
struct FastCovers {
    std::vector<Cover> covers;
    std::vector<std::pair<size_t, size_t>> slices;
};

std::vector<std::pair<size_t, size_t>> FastSlices(size_t newSize) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t block = 0; block < newSize; block += kFastSliceEvery) {
        const size_t room = std::min(kFastSliceEvery, newSize - block);
        const size_t size = std::min(kFastSlice, room);
        out.emplace_back(block + (room - size) / 2, size);
    }
    return out;
}

// Bytes of the slices (all the new data when there are none) that `covers` leave to literals.
uint64_t UncoveredIn(std::span<const uint8_t> newData, const std::vector<Cover> &covers,
                     const std::vector<std::pair<size_t, size_t>> &slices) {
    if (slices.empty()) return Uncovered(newData, covers);
    uint64_t literals = 0;
    for (const auto &[from, size] : slices) {
        literals += Uncovered(newData.subspan(from, size), CoversWithin(covers, from, size));
    }
    return literals;
}

// Whether the fast matcher's covers of the slices leave so little to code (CodesWithin 1/1024 of
// the slices) that those of all the new data may (FastCoversSuffice).
bool SlicesCheapToCode(std::span<const uint8_t> oldData, const FastCovers &fast,
                       std::span<const uint8_t> newData) {
    uint64_t sampled = 0;
    for (const auto &[from, size] : fast.slices) sampled += size;
    return CodesWithin(oldData, newData, fast.covers,
                       UncoveredIn(newData, fast.covers, fast.slices), sampled / 1024);
}

// The fast matcher's covers (phases: index, covers), of slices only with `sample` where the new
// data is big (kFastSampleFrom) and neither fails to compress (DoesNotDelta) nor leaves next to
// nothing to code (FastCoversSuffice) on them: those tests want all the covers.
Status FastCoversOf(std::span<const uint8_t> oldData, std::span<const uint8_t> newData, bool sample,
                    ProgressMeter *meter, uint32_t to, FastCovers *fast) {
    const CoverParams near;
    HashIndex index;
    meter->BeginPhase(0, to / 2);
    if (Status s = index.Build(oldData, meter); s != Status::kOk) return s;
    meter->BeginPhase(to / 2, to);
    if (sample && newData.size() > kFastSampleFrom && !LooksIncompressible(newData)) {
        const auto slices = FastSlices(newData.size());
        std::vector<std::vector<Cover>> parts(slices.size());
        std::vector<Status> status(slices.size(), Status::kOk);
        std::atomic<size_t> done{0};
        auto cover = [&](size_t k, const std::atomic<bool> &stop) {
            ProgressMeter inner([&stop](uint32_t) { return !stop.load(); });
            const auto &[from, size] = slices[k];
            status[k] =
                BuildCovers(oldData, newData.subspan(from, size), index, near, &inner, &parts[k]);
            for (Cover &c : parts[k]) c.newPos += from;
            ++done;
        };
        if (!RunTasks(slices.size(), cover,
                      [&] { return meter->Step(done.load(), slices.size()); })) {
            return Status::kCancelled;
        }
        for (size_t k = 0; k < slices.size(); ++k) {
            if (status[k] != Status::kOk) return status[k];
            fast->covers.insert(fast->covers.end(), parts[k].begin(), parts[k].end());
        }
        fast->slices = slices;
        if (!SlicesCheapToCode(oldData, *fast, newData)) return Status::kOk;
        fast->covers.clear();
        fast->slices.clear();
    }
    return BuildCovers(oldData, newData, index, near, meter, &fast->covers);
}

// The thorough matcher's covers, with the setting chosen on samples of the new data with the
// quick entropy stage (option 2 takes these); with `every`, when the samples were all the new
// data, those of every setting. Phases from `from` to kCoversEnd: index, choice, covers. The
// index takes the densest shape that fits the memory the inputs leave; `afterIndex`, when given,
// is told once the index is built how much of that memory it holds.
Status SuffixCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData, bool every,
                    uint32_t from, ProgressMeter *meter,
                    const std::function<void(uint64_t)> &afterIndex,
                    std::vector<std::vector<Cover>> *sets) {
    SuffixIndex index;
    const uint32_t quarter = (kCoversEnd - from) / 4;
    meter->BeginPhase(from, from + 2 * quarter);
    const uint64_t memory = WorkMemory(oldData, newData);
    const SuffixShape shape = SuffixShape::Fitting(oldData.size(), memory);
    const uint64_t indexMemory = shape.IndexMemory(oldData.size());
    if (Status s = index.Build(oldData, shape, memory, meter); s != Status::kOk) return s;
    if (afterIndex) afterIndex(std::min(memory, indexMemory));
    const std::vector<CoverParams> candidates = CandidateParams(EncodeOptions{}, newData);
    Choice choice;
    meter->BeginPhase(from + 2 * quarter, from + 3 * quarter);
    if (Status s = ChooseParams(oldData, newData, index, candidates, every, meter, &choice);
        s != Status::kOk) {
        return s;
    }
    meter->BeginPhase(from + 3 * quarter, kCoversEnd);
    if (!choice.covers.empty()) {
        for (size_t c = 0; c < choice.covers.size(); ++c) {
            if (every || c == choice.index) sets->push_back(std::move(choice.covers[c]));
        }
        return Status::kOk;
    }
    sets->emplace_back();
    return BuildCovers(oldData, newData, index, candidates[choice.index], meter, &sets->back());
}

// Makes the first round of the packing of one candidate (the fast matcher's covers) on a thread
// of its own while the caller goes on with other work, within what `gate` lets through and on a
// few threads (the work beside it needs the others); its progress is not reported, Stop() makes
// it give up. Its second round is made with the other candidates' (Finish), so that the strong
// stage packs further only those that may win.
class BackgroundPack {
    static constexpr size_t kWorkers = 4;

  public:
    BackgroundPack(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                   const std::vector<Cover> &covers, const CoverEncoding &encoding,
                   MemoryGate *gate)
        : packing_(std::make_unique<CoverPacking>(oldData, newData, encoding, gate)) {
        auto run = [this, &covers] {
            try {
                auto keepGoing = [this](uint64_t, uint64_t) { return !stop_.load(); };
                result_ = packing_->PackFirst({&covers}, keepGoing, kWorkers);
            } catch (...) {
                failure_ = std::current_exception();
            }
        };
        try {
            thread_ = platform::Thread(run);
        } catch (const std::system_error &) {
            run();  // no thread to be had: packed now instead
        }
    }
    BackgroundPack(const BackgroundPack &) = delete;
    BackgroundPack &operator=(const BackgroundPack &) = delete;
    ~BackgroundPack() {
        Stop();
        Join();
    }

    void Stop() { stop_ = true; }

    // Waits for the first round; rethrows what it threw. On kOk, *packing holds the candidate.
    CoverResult Finish(std::unique_ptr<CoverPacking> *packing) {
        Join();
        if (failure_) std::rethrow_exception(failure_);
        if (result_ == CoverResult::kOk) packing->swap(packing_);
        return result_;
    }

  private:
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<bool> stop_{false};
    std::unique_ptr<CoverPacking> packing_;
    CoverResult result_ = CoverResult::kCancelled;
    std::exception_ptr failure_;
    platform::Thread thread_;
};

Status StatusOf(CoverResult r) {
    switch (r) {
        case CoverResult::kOk:
            return Status::kOk;
        case CoverResult::kCancelled:
            return Status::kCancelled;
        case CoverResult::kTooLarge:
            break;
    }
    return Status::kOutOfMemory;
}

// Packs the candidates with the encoder's entropy stage and keeps the smallest payload; with
// `fastPack`, after the fast matcher's candidate packing beside them, which wins a tie. With
// `fastFirst`, the first of `sets` is the fast matcher's candidate.
Status PackCandidates(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                      const std::vector<std::vector<Cover>> &sets, const CoverEncoding &encoding,
                      ProgressMeter *meter, MemoryGate *gate, BackgroundPack *fastPack,
                      bool fastFirst, std::vector<uint8_t> *payload, bool *partial,
                      size_t *largest) {
    meter->BeginPhase(kCoversEnd, kPackEnd);
    const uint32_t mid = kCoversEnd + (kPackEnd - kCoversEnd) / 2;
    auto first = [meter](uint64_t done, uint64_t total) { return meter->Step(done, total); };
    std::unique_ptr<CoverPacking> packing;
    bool withFast = fastFirst;
    if (fastPack != nullptr) {
        const CoverResult f = fastPack->Finish(&packing);
        if (f == CoverResult::kCancelled) return Status::kCancelled;
        withFast = f == CoverResult::kOk;
    }
    if (!packing) packing = std::make_unique<CoverPacking>(oldData, newData, encoding, gate);
    std::vector<const std::vector<Cover> *> candidates;
    for (const std::vector<Cover> &set : sets) candidates.push_back(&set);
    meter->BeginPhase(kCoversEnd, mid);
    if (packing->PackFirst(candidates, first) == CoverResult::kCancelled) {
        return Status::kCancelled;
    }
    meter->BeginPhase(mid, kPackEnd);
    size_t chosen = 0;
    bool allFit = true;
    std::vector<size_t> sizes;
    std::vector<uint8_t> body;
    const CoverResult r = packing->Finish(first, SIZE_MAX, &chosen, &allFit, &body, &sizes);
    *partial = !allFit;
    if (r != CoverResult::kOk) return StatusOf(r);
    // The fast matcher's candidate is the first: what option 1 would compare with.
    if (withFast && sizes[0] != SIZE_MAX) *largest = sizes[0];
    *largest = std::max(*largest, body.size());
    payload->swap(body);
    return Status::kOk;
}

// New data that the fast matcher's covers hold less than 1/1024 of and whose start does not
// compress either. (A new release of a gzip tarball has about 1 % in covers, of which the
// thorough matcher finds a little more.)
bool DoesNotDelta(std::span<const uint8_t> newData, const std::vector<Cover> &covers) {
    const uint64_t covered = newData.size() - Uncovered(newData, covers);
    return covered < newData.size() / 1024 && LooksIncompressible(newData);
}

// Whether the fast matcher's covers, leaving `fastLiterals` bytes to literals where the thorough
// matcher's best leave `literals`, are worth packing with the strong stage, which takes a tenth
// to a quarter of the build's CPU. Outside x86 code the literals are most of the payload, and
// where the fast covers leave a twentieth more they have not packed smaller on any input
// measured (the rule set: 19 % more literals, a payload 4 % larger). In x86 code they have, with
// more literals (a shared object: 9.6 % more, 1.7 % smaller, the reference model predicting the
// changed calls of their long covers better), so there they are always packed.
bool FastMayWin(uint64_t fastLiterals, uint64_t literals) {
    return fastLiterals * 20 <= literals * 21;
}

// Whether the fast matcher's covers leave so little to code on new data of 1 MiB or more (the
// literals, the bytes that differ inside covers and 8 bytes a cover, together no more than
// 1/4096 of the new data) that the thorough matcher's index would cost far more than it could
// save: a tiny edit of a big file.
bool FastCoversSuffice(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                       const std::vector<Cover> &covers) {
    constexpr size_t kFrom = size_t{1} << 20;
    if (newData.size() < kFrom) return false;
    return CodesWithin(oldData, newData, covers, Uncovered(newData, covers), newData.size() / 4096);
}

// zstd at `level` over the old data as its prefix. Long-distance matching finds the old data's
// repeats far better at the quick levels, whose tables are too small for an old file of a few
// MB, and a little better at the strong ones.
ZstdMethodOptions PrefixLzAt(int level) {
    ZstdMethodOptions zopt;
    zopt.level = level;
    zopt.longMatching = true;
    return zopt;
}

// The tag-1 payload: zstd's frame with the old data as its prefix.
Status EncodePrefixLz(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                      const ZstdMethodOptions &zopt, ProgressMeter *meter,
                      std::vector<uint8_t> *payload) {
    payload->assign(1, kMethodZstdPrefix);
    return EncodeZstdPrefix(oldData, newData, zopt, meter, payload);
}

// New data that does not compress and that the fast matcher's covers hold less than 1/32 of,
// on pairs above kTryPrefixLzUpTo in all (smaller ones try the whole-file methods anyway) and up
// to kEstimatePrefixLzUpTo of each input. A new release of an already-compressed file: the old
// and new streams agree only in pieces of a few bytes, where the codes and their bit alignment
// happen to agree, most of them at the offset of the piece before. An optimal parse with the old
// data as its prefix takes those (any match from 3 bytes, repeated offsets at a few bits);
// covers, at least a dozen bytes long, cannot. On a gzip tarball (4.8 -> 4.5 MB, 0.6 % in the
// fast matcher's covers): 4,446,503 bytes against the covers' 4,470,414, of which the thorough
// matcher's share was 0.1 %. zstd's matches of a dozen bytes or more hold all that the thorough
// matcher's covers could add, so that matcher is not asked where the parse wins.
bool SparseOnIncompressible(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                            const std::vector<Cover> &covers) {
    if (oldData.size() + newData.size() <= kTryPrefixLzUpTo ||
        oldData.size() > kEstimatePrefixLzUpTo || newData.size() > kEstimatePrefixLzUpTo) {
        return false;
    }
    const uint64_t covered = newData.size() - Uncovered(newData, covers);
    return covered < newData.size() / 32 && LooksIncompressible(newData);
}

// zstd's strongest level over such data, its hash and tree tables of up to 2^24 entries each
// (128 MiB; at 2^20, the strong levels' usual cut, the trees grow deep on data without long
// matches and the parse takes twice as long). Replaces *payload where smaller.
Status KeepOptimalParse(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        ProgressMeter *meter, std::vector<uint8_t> *payload) {
    ZstdMethodOptions zopt = PrefixLzAt(22);
    zopt.tableLog = 24;
    const uint64_t work = WorkMemory(oldData, newData);
    while (zopt.tableLog > 20 && (uint64_t{8} << zopt.tableLog) > work / 2) --zopt.tableLog;
    ProgressMeter quiet([meter](uint32_t) { return meter->Step(0, 1); });
    std::vector<uint8_t> frame;
    const Status s = EncodePrefixLz(oldData, newData, zopt, &quiet, &frame);
    if (s == Status::kOk && frame.size() < payload->size()) payload->swap(frame);
    return s == Status::kOutOfMemory ? Status::kOk : s;
}

// Option 0: the covers of every other option (the fast matcher's, and the thorough matcher's
// with the setting option 2 chooses, or with each setting when the choice was made on all the new
// data), each packed with the strong entropy stage, which holds every try of the fast one; the
// smallest is kept (the fast matcher's on a tie). So the default is no larger than another
// option on the same input, but where the fast covers are left unpacked as hopeless
// (FastMayWin). One index at a time, so that the two never share the memory; the fast matcher's
// covers of x86 code pack beside the thorough search, in what its index leaves once sorted.
Status EncodeWithEveryCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                             const CoverEncoding &encoding, MemoryGate *gate, ProgressMeter *meter,
                             std::vector<uint8_t> *payload, bool *partial, size_t *largest) {
    const bool fastBeside = encoding.references;
    FastCovers fast;
    Status s = FastCoversOf(oldData, newData, !fastBeside, meter, kCoversEnd / 4, &fast);
    if (s != Status::kOk) return s;
    std::vector<std::vector<Cover>> sets;
    if (fast.slices.empty()) {
        // New data that the fast matcher finds next to nothing of in the old, and that does not
        // compress either, does not delta: the thorough matcher would find no more (a new
        // release of an already-compressed file), so it is not asked; nor where the fast
        // matcher's covers leave next to nothing to code.
        if (DoesNotDelta(newData, fast.covers) ||
            FastCoversSuffice(oldData, newData, fast.covers)) {
            sets.push_back(std::move(fast.covers));
            return PackCandidates(oldData, newData, sets, encoding, meter, gate, nullptr, false,
                                  payload, partial, largest);
        }
        if (SparseOnIncompressible(oldData, newData, fast.covers)) {
            Status p = PackCandidates(oldData, newData, {fast.covers}, encoding, meter, gate,
                                      nullptr, false, payload, partial, largest);
            if (p != Status::kOk) return p;
            const size_t covers = payload->size();
            if (Status z = KeepOptimalParse(oldData, newData, meter, payload); z != Status::kOk) {
                return z;
            }
            if (payload->size() < covers) return Status::kOk;
            // The parse found no more than the covers: the thorough matcher is asked after all.
        }
    }
    // While the index lives, the packing has what it leaves; all once it is freed.
    uint64_t indexHeld = 0;
    std::unique_ptr<BackgroundPack> fastPack;
    auto afterIndex = [&](uint64_t held) {
        indexHeld = held;
        gate->Hold(indexHeld);
        gate->SetStrict(true);
        if (fastBeside) {
            fastPack =
                std::make_unique<BackgroundPack>(oldData, newData, fast.covers, encoding, gate);
        }
    };
    s = SuffixCovers(oldData, newData, true, kCoversEnd / 4, meter, afterIndex, &sets);
    gate->SetStrict(false);
    gate->Release(indexHeld);
    if (s != Status::kOk) return s;
    if (fastBeside) {
        return PackCandidates(oldData, newData, sets, encoding, meter, gate, fastPack.get(), false,
                              payload, partial, largest);
    }
    const uint64_t fastLiterals = UncoveredIn(newData, fast.covers, fast.slices);
    uint64_t literals = UINT64_MAX;
    for (const std::vector<Cover> &set : sets) {
        literals = std::min(literals, UncoveredIn(newData, set, fast.slices));
    }
    if (FastMayWin(fastLiterals, literals)) {
        if (!fast.slices.empty()) {
            fast = FastCovers{};
            s = FastCoversOf(oldData, newData, false, meter, kCoversEnd, &fast);
            if (s != Status::kOk) return s;
        }
        sets.insert(sets.begin(), std::move(fast.covers));
        return PackCandidates(oldData, newData, sets, encoding, meter, gate, nullptr, true, payload,
                              partial, largest);
    }
    s = PackCandidates(oldData, newData, sets, encoding, meter, gate, nullptr, false, payload,
                       partial, largest);
    // What option 1 would compare with, had the fast matcher's covers been packed: its share of
    // literals, of the payload.
    if (s == Status::kOk && literals != 0) {
        const double share = static_cast<double>(fastLiterals) / static_cast<double>(literals);
        *largest =
            std::max(*largest, static_cast<size_t>(static_cast<double>(payload->size()) * share));
    }
    return s;
}

// kOutOfMemory from here means "not with this method": the caller falls back. *partial tells
// that some candidate did not fit the format, so the caller should also try the other method.
// *largest is the largest payload among the candidates that another option would have kept
// (for option 0, that of option 1's covers, or its projection where they were not packed), so
// that the choice of trying the prefix LZ method is made for option 0 whenever it is made for
// option 1.
Status EncodeWithCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        const EncodeOptions &options, ProgressMeter *meter,
                        std::vector<uint8_t> *payload, bool *partial, size_t *largest) {
    CoverEncoding encoding;
    encoding.effort = options.strongEntropy ? PackEffort::kStrong : PackEffort::kFast;
    encoding.references = HoldsX86Executable(newData);
    std::vector<std::vector<Cover>> sets;
    const CoverParams near;
    // The memory for packing: what the inputs leave, less some room for the pieces the
    // allocator keeps between the many tries.
    const uint64_t work = WorkMemory(oldData, newData);
    MemoryGate gate(work - std::min(work, kPackSlack));
    if (!options.thoroughMatcher) {
        // Options 1 and 3: the fast matcher.
        Status s = CoversOf<HashIndex>(oldData, newData, {near}, meter, 0, kCoversEnd, &sets);
        if (s != Status::kOk) return s;
    } else if (!options.strongEntropy) {
        // Option 2.
        if (Status s = SuffixCovers(oldData, newData, false, 0, meter, {}, &sets);
            s != Status::kOk) {
            return s;
        }
    } else {
        return EncodeWithEveryCovers(oldData, newData, encoding, &gate, meter, payload, partial,
                                     largest);
    }
    return PackCandidates(oldData, newData, sets, encoding, meter, &gate, nullptr, false, payload,
                          partial, largest);
}

// LZMA after the old data (tag 5) packs smaller than zstd's level 19 on nearly every kind of
// data the corpus holds (2 to 15 % on text, JavaScript, WebAssembly and binary records), but
// zstd's quick pass does not foretell its size: it only rules it out, by a looser promise than
// zstd's, since LZMA has packed to a quarter of it on binary records (a database far apart:
// quick pass 1.56 MB, LZMA 0.41 MB against covers of 0.48 MB). Then a quick LZMA pass (a
// tenth to a half of the strong one's time) tells: the strong pass has packed to 0.76 to 1.00
// of it (0.9 to 1.0 but on one big JavaScript file), and is made where 0.9 of it beats the best
// payload so far.
constexpr size_t kLzmaQuickDen = 4;
constexpr size_t kLzmaProbeNum = 9, kLzmaProbeDen = 10;

enum class WholeLz { kZstd, kLzmaQuick, kLzma };
// zstd level 19 still wins on some small JSON (by up to a tenth): up to this size both are made;
// above it, zstd only where its projection beats the best by a tenth.
constexpr size_t kBothLzUpTo = size_t{1} << 20;

// On pairs up to a MiB in all (kBothLzUpTo), where zstd is made beside LZMA and wins on some
// JSON, its strongest level with a search 8 times as deep as that level's own: 1-3 % smaller on
// JSON than level 19, in at most a few tenths of a second at that size.
ZstdMethodOptions SmallPairZstd() {
    ZstdMethodOptions zopt = PrefixLzAt(22);
    zopt.searchLog = 12;
    return zopt;
}

// The whole-file LZ payload: LZMA after the old data, or zstd with `zstd`.
Status EncodeWholeLz(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                     WholeLz method, const ZstdMethodOptions &zstd, ProgressMeter *meter,
                     std::vector<uint8_t> *payload) {
    if (method != WholeLz::kZstd) {
        payload->assign(1, kMethodLzmaPrefix);
        return EncodeLzmaPrefix(oldData, newData, method == WholeLz::kLzmaQuick, meter, payload);
    }
    return EncodePrefixLz(oldData, newData, zstd, meter, payload);
}

// Makes the whole-file LZ payload and keeps it in *payload where smaller; kOk when it could not
// be made (the method's limits), else its failure.
Status KeepWholeLz(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                   WholeLz method, const ZstdMethodOptions &zstd, ProgressMeter *meter,
                   std::vector<uint8_t> *payload, size_t *size) {
    std::vector<uint8_t> alt;
    Status s = EncodeWholeLz(oldData, newData, method, zstd, meter, &alt);
    if (s == Status::kOk) {
        *size = alt.size();
        if (alt.size() < payload->size()) payload->swap(alt);
    }
    return s == Status::kOutOfMemory ? Status::kOk : s;
}

// The quick pass of LZMA after the old data, kept where it wins, then the strong one where the
// quick one promises to beat covers of `coversSize` bytes; *best gets the smallest made.
Status TryLzmaPasses(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                     size_t coversSize, ProgressMeter *meter, std::vector<uint8_t> *payload,
                     size_t *best) {
    size_t probe = SIZE_MAX;
    if (Status s = KeepWholeLz(oldData, newData, WholeLz::kLzmaQuick, {}, meter, payload, &probe);
        s != Status::kOk) {
        return s;
    }
    *best = std::min(*best, probe);
    // Against the smallest payload so far, its own covers' included: on covers that already
    // beat the quick pass by a tenth the strong one has not won (and took 15 times as long).
    const size_t target = std::min(coversSize, payload->size());
    if (probe == SIZE_MAX || probe / kLzmaProbeDen * kLzmaProbeNum >= target) return Status::kOk;
    size_t made = SIZE_MAX;
    Status s = KeepWholeLz(oldData, newData, WholeLz::kLzma, {}, meter, payload, &made);
    *best = std::min(*best, made);
    return s;
}

// Tries the whole-file LZ methods beside the covers' *payload, whose largest payload among the
// other options' is `coversSize` bytes: always on small pairs and where a cover candidate did
// not fit (`partial`), else where a quick pass promises a win. The strong stage makes LZMA after
// the old data where the inputs are small enough for its decoder, and zstd's level 19 beside it
// on small pairs or where zstd's projection promises to beat both; otherwise zstd at `level`.
Status TryWholeLz(std::span<const uint8_t> oldData, std::span<const uint8_t> newData, bool strong,
                  int level, size_t coversSize, bool partial, ProgressMeter *meter,
                  std::vector<uint8_t> *payload) {
    const bool lzma =
        strong && LzmaPrefixFits(oldData, newData.size(), WorkMemory(oldData, newData));
    const size_t total = oldData.size() + newData.size();
    const ZstdMethodOptions whole =
        strong && total <= kBothLzUpTo ? SmallPairZstd() : PrefixLzAt(level);
    if (partial || total <= kTryPrefixLzUpTo) {
        size_t ignored = 0;
        if (lzma) {
            Status s = KeepWholeLz(oldData, newData, WholeLz::kLzma, {}, meter, payload, &ignored);
            if (s != Status::kOk) return s;
        }
        return KeepWholeLz(oldData, newData, WholeLz::kZstd, whole, meter, payload, &ignored);
    }
    if (oldData.size() > kEstimatePrefixLzUpTo || newData.size() > kEstimatePrefixLzUpTo) {
        return Status::kOk;
    }
    ProgressMeter quiet([meter](uint32_t) { return meter->Step(0, 1); });
    std::vector<uint8_t> quick;
    if (Status s =
            EncodePrefixLz(oldData, newData, PrefixLzAt(kPrefixLzQuickLevel), &quiet, &quick);
        s != Status::kOk) {
        return s == Status::kCancelled ? s : Status::kOk;
    }
    // On data that the quick pass cannot compress the strong one gains no more than the covers.
    if (quick.size() + newData.size() / 64 >= newData.size()) return Status::kOk;
    size_t best = coversSize;
    if (lzma) {
        if (quick.size() / kLzmaQuickDen >= coversSize) return Status::kOk;
        if (Status s = TryLzmaPasses(oldData, newData, coversSize, meter, payload, &best);
            s != Status::kOk) {
            return s;
        }
    }
    if (quick.size() / kPrefixLzPromiseDen * kPrefixLzPromiseNum >= coversSize) {
        return Status::kOk;
    }
    if (!lzma || total > kBothLzUpTo) {
        std::vector<uint8_t> check;
        if (Status s =
                EncodePrefixLz(oldData, newData, PrefixLzAt(kPrefixLzCheckLevel), &quiet, &check);
            s != Status::kOk) {
            return s == Status::kCancelled ? s : Status::kOk;
        }
        // Where level 12 does no better than level 3 (its smaller tables on new data spelled
        // from many short pieces) it tells nothing of level 19, and the quick pass's promise
        // stands (beside LZMA, which holds such data better, it does not).
        if (check.size() >= quick.size()) {
            if (lzma) return Status::kOk;
        } else {
            const uint64_t projected = uint64_t{check.size()} * check.size() / quick.size();
            if (lzma ? projected >= best / 10 * 9 : projected >= best) return Status::kOk;
        }
    }
    size_t ignored = 0;
    return KeepWholeLz(oldData, newData, WholeLz::kZstd, whole, meter, payload, &ignored);
}

Status EncodeMethods(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                     const EncodeOptions &options, ProgressMeter *meter,
                     std::vector<uint8_t> *payload) {
    const int level = options.strongEntropy ? 19 : 3;
    // The cover method addresses old data with 32-bit suffix-array entries.
    if (oldData.size() <= static_cast<size_t>(INT32_MAX)) {
        bool partial = false;
        size_t largest = 0;
        Status s = EncodeWithCovers(oldData, newData, options, meter, payload, &partial, &largest);
        if (s == Status::kCancelled) return s;
        if (s == Status::kOk) {
            // Where another option may have tried the prefix LZ method, so does this one, and
            // keeps the smaller.
            if (!options.strongEntropy && !partial) return s;
            meter->BeginPhase(kPackEnd, kProgressMax);
            return TryWholeLz(oldData, newData, options.strongEntropy, level, largest, partial,
                              meter, payload);
        }
    }
    meter->BeginPhase(kPackEnd, kProgressMax);
    return EncodePrefixLz(oldData, newData, PrefixLzAt(level), meter, payload);
}

// Two WebAssembly modules whose operands renumber well (wasm_model.h) are encoded against the
// old one renumbered; every option does so alike, so option 0 stays the smallest.
Status EncodeChecked(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                     const EncodeOptions &options, ProgressMeter *meter,
                     std::vector<uint8_t> *payload) {
    const WasmModel model = ChooseWasmModel(oldData, newData);
    std::vector<uint8_t> renumbered;
    if (model.kinds == 0 || !RenumberWasm(oldData, model, &renumbered)) {
        return EncodeMethods(oldData, newData, options, meter, payload);
    }
    std::vector<uint8_t> inner;
    const Status s = EncodeMethods(renumbered, newData, options, meter, &inner);
    if (s != Status::kOk) return s;
    payload->assign(1, kMethodWasmRenumbered);
    AppendWasmModel(model, payload);
    payload->insert(payload->end(), inner.begin(), inner.end());
    return s;
}

}  // namespace

Status Encode(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
              const EncodeOptions &options, const Progress &progress,
              std::vector<uint8_t> *payload) {
    ProgressMeter meter(progress);
    Status s = Status::kOk;
    try {
        if (!meter.Report(0)) {
            s = Status::kCancelled;
        } else {
            s = EncodeChecked(oldData, newData, options, &meter, payload);
            if (s == Status::kOk && !meter.Report(kProgressMax)) s = Status::kCancelled;
        }
    } catch (const std::bad_alloc &) {
        s = Status::kOutOfMemory;
    }
    if (s != Status::kOk) payload->clear();
    return s;
}

Status Decode(std::span<const uint8_t> oldData, std::span<const uint8_t> payload,
              std::span<uint8_t> newData) {
    try {
        CheckedReader reader(payload);
        uint8_t method = 0;
        NOL_CORRUPT_IF(!reader.ReadByte(&method));
        switch (method) {
            case kMethodZstdPrefix:
                return DecodeZstdPrefix(oldData, reader.Rest(), newData);
            case kMethodLzmaPrefix:
                return DecodeLzmaPrefix(oldData, reader.Rest(), newData);
            case kTagCovers:
            case kTagCoversWithReferences:
            case kTagFilteredLiterals:
                return DecodeCovers(method, oldData, reader.Rest(), newData);
            case kMethodWasmRenumbered: {
                WasmModel model;
                std::vector<uint8_t> renumbered;
                NOL_CORRUPT_IF(!ReadWasmModel(&reader, &model));
                const std::span<const uint8_t> inner = reader.Rest();
                NOL_CORRUPT_IF(inner.empty() || inner[0] == kMethodWasmRenumbered);
                NOL_CORRUPT_IF(!RenumberWasm(oldData, model, &renumbered));
                return Decode(renumbered, inner, newData);
            }
            default:
                return Status::kCorrupt;
        }
    } catch (const std::bad_alloc &) {
        return Status::kOutOfMemory;
    }
}

}  // namespace nol::delta
