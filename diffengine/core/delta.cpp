#include "diffengine/core/delta.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/cover_builder.h"
#include "diffengine/core/cover_method.h"
#include "diffengine/core/matcher.h"
#include "diffengine/core/parallel.h"
#include "diffengine/core/progress_meter.h"
#include "diffengine/core/zstd_method.h"

namespace nol::delta {
namespace {

// First payload byte: which method produced the rest.
enum Method : uint8_t {
    kMethodZstdPrefix = 1,
    kMethodCovers = 2,
};

// Progress scale: index, choice of settings, covers, entropy stage, prefix-LZ trial.
constexpr uint32_t kIndexEnd = kProgressMax / 4;
constexpr uint32_t kChoiceEnd = kProgressMax * 5 / 16;
constexpr uint32_t kCoversEnd = kProgressMax / 2;
constexpr uint32_t kPackEnd = kProgressMax * 15 / 16;

// Small pairs also try the prefix LZ method: cheap at that size, and it wins when the new
// data repeats itself more than it repeats the old.
constexpr size_t kTryPrefixLzUpTo = size_t{256} << 10;

// Two ways of choosing covers. Text whose new lines are spelled from pieces of the old data
// gains from short far matches (the first); sorted lists and the like lose by them (the
// second). The thorough matcher tries both; the fast one cannot afford to.
std::vector<CoverParams> CandidateParams(const EncodeOptions &options) {
    CoverParams near;
    if (!options.switchA) return {near};
    CoverParams far = near;
    far.minMatch = 16;
    far.nearBits = 4;
    far.farPerBit = 2;
    return {near, far};
}

// Slices of the new data on which the candidate settings are compared: all of it when small.
std::vector<std::span<const uint8_t>> Samples(std::span<const uint8_t> newData) {
    constexpr size_t kSlices = 4, kSlice = size_t{1} << 19;
    if (newData.size() <= 2 * kSlices * kSlice) return {newData};
    std::vector<std::span<const uint8_t>> out;
    for (size_t k = 0; k < kSlices; ++k) {
        out.push_back(newData.subspan((newData.size() - kSlice) / (kSlices - 1) * k, kSlice));
    }
    return out;
}

struct Choice {
    size_t index = 0;
    std::vector<Cover> covers;  // the chosen covers when the samples were all the new data
};

// Picks the candidate whose covers pack smallest with the quick entropy stage. The
// candidates are tried at the same time, on threads of their own.
Status ChooseParams(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                    const Matcher &matcher, const std::vector<CoverParams> &candidates,
                    ProgressMeter *meter, Choice *choice) {
    const auto samples = Samples(newData);
    const bool whole = samples.size() == 1 && samples[0].size() == newData.size();
    const size_t steps = candidates.size() * samples.size();
    std::vector<size_t> sizes(candidates.size(), SIZE_MAX);
    std::vector<std::vector<Cover>> covers(candidates.size());
    std::vector<Status> status(candidates.size(), Status::kOk);
    std::atomic<size_t> step{0};
    auto trial = [&](size_t c, const std::atomic<bool> &stop) {
        ProgressMeter inner([&stop](uint32_t) { return !stop.load(); });
        CoverEncoding quick;
        quick.effort = PackEffort::kFast;
        std::vector<uint8_t> packed;
        size_t size = 0;
        for (std::span<const uint8_t> sample : samples) {
            status[c] = BuildCovers(oldData, sample, matcher, candidates[c], &inner, &covers[c]);
            if (status[c] != Status::kOk) return;
            packed.clear();
            if (EncodeCovers(oldData, sample, covers[c], quick, {}, &packed) != CoverResult::kOk) {
                return;
            }
            size += packed.size();
            ++step;
        }
        sizes[c] = size;
    };
    if (!RunTasks(candidates.size(), trial, [&] { return meter->Step(step.load(), steps); })) {
        return Status::kCancelled;
    }
    for (size_t c = 0; c < candidates.size(); ++c) {
        if (status[c] != Status::kOk) return status[c];
        if (sizes[c] < sizes[choice->index]) choice->index = c;
    }
    if (whole && sizes[choice->index] != SIZE_MAX) choice->covers.swap(covers[choice->index]);
    return Status::kOk;
}

Status BuildIndex(std::span<const uint8_t> oldData, const EncodeOptions &options,
                  ProgressMeter *meter, std::unique_ptr<Matcher> *matcher) {
    if (options.switchA) {
        auto index = std::make_unique<SuffixIndex>();
        Status s = index->Build(oldData, meter);
        *matcher = std::move(index);
        return s;
    }
    auto index = std::make_unique<HashIndex>();
    Status s = index->Build(oldData, meter);
    *matcher = std::move(index);
    return s;
}

// kOutOfMemory from here means "not with this method": the caller falls back.
Status EncodeWithCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        const EncodeOptions &options, ProgressMeter *meter,
                        std::vector<uint8_t> *payload) {
    std::vector<Cover> covers;
    {
        std::unique_ptr<Matcher> matcher;
        meter->BeginPhase(0, kIndexEnd);
        if (Status s = BuildIndex(oldData, options, meter, &matcher); s != Status::kOk) return s;
        std::vector<CoverParams> candidates = CandidateParams(options);
        Choice choice;
        if (candidates.size() > 1) {
            meter->BeginPhase(kIndexEnd, kChoiceEnd);
            Status s = ChooseParams(oldData, newData, *matcher, candidates, meter, &choice);
            if (s != Status::kOk) return s;
        }
        meter->BeginPhase(kChoiceEnd, kCoversEnd);
        if (!choice.covers.empty()) {
            covers.swap(choice.covers);
        } else if (Status s = BuildCovers(oldData, newData, *matcher, candidates[choice.index],
                                          meter, &covers);
                   s != Status::kOk) {
            return s;
        }
    }  // the index is the biggest allocation: gone before the entropy stage needs memory

    CoverEncoding encoding;
    encoding.effort = options.switchB ? PackEffort::kStrong : PackEffort::kFast;
    meter->BeginPhase(kCoversEnd, kPackEnd);
    payload->assign(1, kMethodCovers);
    auto step = [meter](uint64_t done, uint64_t total) { return meter->Step(done, total); };
    switch (EncodeCovers(oldData, newData, covers, encoding, step, payload)) {
        case CoverResult::kOk:
            return Status::kOk;
        case CoverResult::kCancelled:
            return Status::kCancelled;
        case CoverResult::kTooLarge:
            return Status::kOutOfMemory;
    }
    return Status::kOutOfMemory;
}

Status EncodePrefixLz(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                      const EncodeOptions &options, ProgressMeter *meter,
                      std::vector<uint8_t> *payload) {
    ZstdMethodOptions zopt;
    zopt.level = options.switchB ? 19 : 3;
    payload->assign(1, kMethodZstdPrefix);
    return EncodeZstdPrefix(oldData, newData, zopt, meter, payload);
}

Status EncodeChecked(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                     const EncodeOptions &options, ProgressMeter *meter,
                     std::vector<uint8_t> *payload) {
    // The cover method addresses old data with 32-bit suffix-array entries.
    if (oldData.size() <= static_cast<size_t>(INT32_MAX)) {
        Status s = EncodeWithCovers(oldData, newData, options, meter, payload);
        if (s == Status::kCancelled) return s;
        if (s == Status::kOk) {
            if (!options.switchB || oldData.size() + newData.size() > kTryPrefixLzUpTo) return s;
            std::vector<uint8_t> alt;
            meter->BeginPhase(kPackEnd, kProgressMax);
            s = EncodePrefixLz(oldData, newData, options, meter, &alt);
            if (s == Status::kOk && alt.size() < payload->size()) payload->swap(alt);
            return s == Status::kOutOfMemory ? Status::kOk : s;
        }
    }
    meter->BeginPhase(kPackEnd, kProgressMax);
    return EncodePrefixLz(oldData, newData, options, meter, payload);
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
        ByteReader reader(payload);
        uint8_t method = 0;
        NOL_CORRUPT_IF(!reader.ReadByte(&method));
        switch (method) {
            case kMethodZstdPrefix:
                return DecodeZstdPrefix(oldData, reader.Rest(), newData);
            case kMethodCovers:
                return DecodeCovers(oldData, reader.Rest(), newData);
            default:
                return Status::kCorrupt;
        }
    } catch (const std::bad_alloc &) {
        return Status::kOutOfMemory;
    }
}

}  // namespace nol::delta
