#include "diffengine/core/delta.h"

#include <cstdlib>
#include <cstdio>
#include <chrono>
#include <memory>
#include <new>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/cover_builder.h"
#include "diffengine/core/cover_method.h"
#include "diffengine/core/matcher.h"
#include "diffengine/core/progress_meter.h"
#include "diffengine/core/zstd_method.h"

namespace nol::delta {
namespace {

// First payload byte: which method produced the rest.
enum Method : uint8_t {
    kMethodZstdPrefix = 1,
    kMethodCovers = 2,
};

size_t EnvSize(const char *name, size_t fallback) {
    const char *v = std::getenv(name);
    return v ? static_cast<size_t>(std::strtoull(v, nullptr, 0)) : fallback;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
#define TRACE(...) do { if (getenv("NOL_VERBOSE")) { fprintf(stderr, "[%.3f] ", Now()); fprintf(stderr, __VA_ARGS__); } } while (0)

// Two ways of choosing covers. Text whose new lines are spelled from pieces of the old data
// gains from short far matches; sorted lists and the like lose by them. Trying both and
// keeping the smaller pays on every kind of pair seen so far.
std::vector<CoverParams> CandidateParams(const EncodeOptions &options) {
    CoverParams near;
    near.minMatch = EnvSize("NOL_MINMATCH", 12);
    near.nearBits = static_cast<unsigned>(EnvSize("NOL_NEARBITS", 8));
    near.farPerBit = EnvSize("NOL_FARPERBIT", 1);
    if (!options.switchA || EnvSize("NOL_ONEPARAM", 0)) return {near};
    CoverParams far = near;
    far.minMatch = 16;
    far.nearBits = 4;
    far.farPerBit = 2;
    return {near, far};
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

Status EncodeWithCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        const EncodeOptions &options, ProgressMeter *meter,
                        std::vector<uint8_t> *payload) {
    std::unique_ptr<Matcher> matcher;
    meter->BeginPhase(0, kProgressMax / 4);
    if (Status s = BuildIndex(oldData, options, meter, &matcher); s != Status::kOk) return s;
    TRACE("index built\n");

    // Covers for each candidate setting; when there are several, a quick packing of each
    // decides which one gets the full entropy stage.
    std::vector<CoverParams> candidates = CandidateParams(options);
    std::vector<Cover> best, covers;
    size_t bestSize = SIZE_MAX;
    const uint32_t share = kProgressMax / 4 / static_cast<uint32_t>(candidates.size());
    for (size_t c = 0; c < candidates.size(); ++c) {
        uint32_t from = kProgressMax / 4 + share * static_cast<uint32_t>(c);
        meter->BeginPhase(from, from + share);
        Status s = BuildCovers(oldData, newData, *matcher, candidates[c], meter, &covers);
        if (s != Status::kOk) return s;
        if (candidates.size() == 1) {
            best.swap(covers);
            break;
        }
        std::vector<uint8_t> trial;
        CoverEncoding quick;
        quick.effort = PackEffort::kFast;
        if (!EncodeCovers(oldData, newData, covers, quick, {}, &trial)) continue;
        TRACE("candidate %zu: covers=%zu quick=%zu\n", c, covers.size(), trial.size());
        if (trial.size() < bestSize) {
            bestSize = trial.size();
            best.swap(covers);
        }
    }
    matcher.reset();
    TRACE("covers built\n");
    if (const char *dump = getenv("NOL_DUMP")) {
        FILE *f = fopen(dump, "w");
        for (auto &c : best) fprintf(f, "%zu %zu %zu\n", c.newPos, c.oldPos, c.len);
        fclose(f);
    }

    CoverEncoding encoding;
    encoding.effort = options.switchB ? PackEffort::kStrong : PackEffort::kFast;
    meter->BeginPhase(kProgressMax / 2, kProgressMax * 15 / 16);
    payload->clear();
    payload->push_back(kMethodCovers);
    auto keepGoing = [meter](uint64_t done, uint64_t total) { return meter->Step(done, total); };
    if (!EncodeCovers(oldData, newData, best, encoding, keepGoing, payload)) {
        return meter->Cancelled() ? Status::kCancelled : Status::kOutOfMemory;
    }
    TRACE("covers=%zu payload=%zu\n", best.size(), payload->size());
    return Status::kOk;
}

// Inputs the cover method cannot index go to the prefix LZ method alone.
bool CoversApply(std::span<const uint8_t> oldData) {
    return oldData.size() <= static_cast<size_t>(INT32_MAX);
}

// Small pairs also try the prefix LZ method: cheap at that size, and it wins when the new
// data repeats itself more than it repeats the old.
constexpr size_t kTryPrefixLzUpTo = size_t{2} << 20;

Status EncodeChecked(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                     const EncodeOptions &options, ProgressMeter *meter,
                     std::vector<uint8_t> *payload) {
    ZstdMethodOptions zopt;
    zopt.level = options.switchB ? 19 : 3;
    if (!CoversApply(oldData)) {
        meter->BeginPhase(0, kProgressMax);
        payload->assign(1, kMethodZstdPrefix);
        return EncodeZstdPrefix(oldData, newData, zopt, meter, payload);
    }
    Status s = EncodeWithCovers(oldData, newData, options, meter, payload);
    if (s != Status::kOk || !options.switchB || oldData.size() + newData.size() > kTryPrefixLzUpTo) {
        return s;
    }
    std::vector<uint8_t> alt{kMethodZstdPrefix};
    meter->BeginPhase(kProgressMax * 15 / 16, kProgressMax);
    s = EncodeZstdPrefix(oldData, newData, zopt, meter, &alt);
    TRACE("zstd=%zu\n", alt.size());
    if (s == Status::kOk && alt.size() < payload->size()) payload->swap(alt);
    return s;
}

}  // namespace

Status Encode(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
              const EncodeOptions &options, const Progress &progress,
              std::vector<uint8_t> *payload) {
    ProgressMeter meter(progress);
    try {
        if (!meter.Report(0)) return Status::kCancelled;
        Status s = EncodeChecked(oldData, newData, options, &meter, payload);
        if (s != Status::kOk) {
            payload->clear();
            return s;
        }
        if (!meter.Report(kProgressMax)) {
            payload->clear();
            return Status::kCancelled;
        }
        return Status::kOk;
    } catch (const std::bad_alloc &) {
        payload->clear();
        return Status::kOutOfMemory;
    }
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
