// CPU of the difference engine's covers phases (index builds, covers with each matcher) on a
// pair of files, or on synthetic binary records when none is given: NOL_BENCH_OLD and
// NOL_BENCH_NEW name the files (for instance a corpus pair's ID.old and ID.new). Pinned to one
// core (taskset -c N) the figures are one core's CPU seconds, which is what the engine is
// compared with hdiffz on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "diffengine/core/cover_builder.h"
#include "diffengine/core/matcher.h"
#include "diffengine/core/progress_meter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nol::delta::BuildCovers;
using nol::delta::Cover;
using nol::delta::CoverParams;
using nol::delta::HashIndex;
using nol::delta::Progress;
using nol::delta::ProgressMeter;
using nol::delta::Status;
using nol::delta::SuffixIndex;
using nol::delta::SuffixShape;

Bytes ReadFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records of a database, old and new: in the new one some records are changed, dropped or
// added, so that covers break every few hundred bytes and the matchers search often.
void Records(size_t count, Bytes *oldData, Bytes *newData) {
    std::mt19937 rng(1);
    uint32_t key = 1000;
    for (size_t i = 0; i < count; ++i) {
        key += 1 + rng() % 50;
        Bytes record;
        for (int k = 0; k < 4; ++k) record.push_back(static_cast<uint8_t>(key >> (8 * k)));
        for (int k = 0; k < 12; ++k) record.push_back(static_cast<uint8_t>('A' + rng() % 26));
        oldData->insert(oldData->end(), record.begin(), record.end());
        switch (rng() % 64) {
            case 0:
                break;  // dropped
            case 1:
                record[4 + rng() % 12] = static_cast<uint8_t>('a' + rng() % 26);
                [[fallthrough]];
            case 2:
                newData->insert(newData->end(), record.begin(), record.end());
                for (int k = 0; k < 16; ++k) newData->push_back(static_cast<uint8_t>(rng()));
                break;
            default:
                newData->insert(newData->end(), record.begin(), record.end());
        }
    }
}

struct Pair {
    Bytes oldData, newData;
};

const Pair &Inputs() {
    static const Pair pair = [] {
        Pair p;
        const char *oldPath = std::getenv("NOL_BENCH_OLD");
        const char *newPath = std::getenv("NOL_BENCH_NEW");
        if (oldPath != nullptr && newPath != nullptr) {
            p.oldData = ReadFile(oldPath);
            p.newData = ReadFile(newPath);
            return p;
        }
        Records(500000, &p.oldData, &p.newData);
        return p;
    }();
    return pair;
}

void SetBytes(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_HashIndexBuild(benchmark::State &state) {
    const Pair &p = Inputs();
    for (auto _ : state) {
        HashIndex index;
        ProgressMeter meter(Progress{});
        if (index.Build(p.oldData, &meter) != Status::kOk) state.SkipWithError("build failed");
    }
    SetBytes(state, p.oldData.size());
}
BENCHMARK(BM_HashIndexBuild)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The covers of the pair's new data from an index already built.
void TimeCovers(benchmark::State &state, const Pair &p, const nol::delta::Matcher &index,
                ProgressMeter *meter) {
    std::vector<Cover> covers;
    for (auto _ : state) {
        if (BuildCovers(p.oldData, p.newData, index, CoverParams{}, meter, &covers) !=
            Status::kOk) {
            state.SkipWithError("covers failed");
        }
    }
    SetBytes(state, p.newData.size());
}

void BM_HashIndexCovers(benchmark::State &state) {
    const Pair &p = Inputs();
    HashIndex index;
    ProgressMeter meter(Progress{});
    if (index.Build(p.oldData, &meter) != Status::kOk) state.SkipWithError("build failed");
    TimeCovers(state, p, index, &meter);
}
BENCHMARK(BM_HashIndexCovers)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_SuffixIndexBuild(benchmark::State &state) {
    const Pair &p = Inputs();
    for (auto _ : state) {
        SuffixIndex index;
        ProgressMeter meter(Progress{});
        if (index.Build(p.oldData, SuffixShape::Fitting(p.oldData.size(), UINT64_MAX), UINT64_MAX,
                        &meter) != Status::kOk) {
            state.SkipWithError("build failed");
        }
    }
    SetBytes(state, p.oldData.size());
}
BENCHMARK(BM_SuffixIndexBuild)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_SuffixIndexCovers(benchmark::State &state) {
    const Pair &p = Inputs();
    SuffixIndex index;
    ProgressMeter meter(Progress{});
    if (index.Build(p.oldData, SuffixShape::Fitting(p.oldData.size(), UINT64_MAX), UINT64_MAX,
                    &meter) != Status::kOk) {
        state.SkipWithError("build failed");
    }
    TimeCovers(state, p, index, &meter);
}
BENCHMARK(BM_SuffixIndexCovers)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
