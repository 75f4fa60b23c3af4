// Throughput of the pattern cipher over a 16 MiB buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "protection/cipher.h"

namespace {

constexpr size_t kBufferBytes = size_t{16} << 20;

std::vector<uint8_t> RandomBuffer() {
    std::vector<uint8_t> buffer(kBufferBytes);
    std::mt19937 rng(1);
    for (auto &b : buffer) b = static_cast<uint8_t>(rng());
    return buffer;
}

void LoadKey() {
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    nol::SetCipherKey(key);
}

// CipherBlocks in place over the whole buffer; range(0) selects decipher.
void BM_CipherBlocks(benchmark::State &state) {
    std::vector<uint8_t> buffer = RandomBuffer();
    LoadKey();
    const int decrypt = static_cast<int>(state.range(0));
    for (auto _ : state) {
        nol::CipherBlocks(buffer.data(), buffer.data(), buffer.size() / 8, decrypt);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_CipherBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One CipherBlock call per block, the way the container walks an archive.
void BM_CipherBlockLoop(benchmark::State &state) {
    std::vector<uint8_t> buffer = RandomBuffer();
    LoadKey();
    const int decrypt = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (size_t i = 0; i < buffer.size(); i += 8) {
            nol::CipherBlock(buffer.data() + i, buffer.data() + i, decrypt);
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_CipherBlockLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Key schedule, run once per key token and once per pattern file.
void BM_SetCipherKey(benchmark::State &state) {
    uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    for (auto _ : state) {
        nol::SetCipherKey(key);
        key[0]++;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetCipherKey);

}  // namespace

BENCHMARK_MAIN();
