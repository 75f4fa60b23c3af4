// Throughput of the encrypted container both ways and of the file digest, on 16 MiB of text
// shaped like pattern rules. Bytes/s count the plain bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "protection/container.h"
#include "protection/md5.h"

namespace {

// 16 << 20 is 16,777,216 bytes, well inside the int32_t that the container calls take as their
// input length.
constexpr size_t kPlainBytes = size_t{16} << 20;

// Rule lines: identifiers, scores, words and hex-escaped byte patterns, as anti-spam rules read.
std::string RuleLines() {
    // The draws below use a literal 24, so adding or removing a word means changing both of them;
    // a larger modulus would read past the array.
    static const char *const kWords[] = {
        "viagra", "lottery", "winner", "free",     "offer",   "click",   "unsubscribe", "urgent",
        "bank",   "account", "verify", "password", "money",   "million", "prince",      "casino",
        "loan",   "credit",  "cheap",  "deal",     "limited", "bonus",   "prize",       "claim"};
    // The fixed seed makes the text repeat from run to run of one build. Several draws are
    // arguments of a single call, whose order of evaluation C++ leaves open, so another compiler
    // may give other text.
    std::mt19937 rng(7);
    std::string text;
    // The loop stops at the first line that reaches kPlainBytes, so the text overshoots by less
    // than one line, and the spare 256 bytes avoid a reallocation.
    text.reserve(kPlainBytes + 256);
    char line[256];
    while (text.size() < kPlainBytes) {
        const unsigned id = rng() % 1000000;
        const char *a = kWords[rng() % 24];
        const char *b = kWords[rng() % 24];
        // With two 11-letter words a line comes to 82 characters, so the 256-byte buffer never
        // truncates it.
        std::snprintf(line, sizeof line,
                      "R%06u\tscore=%u.%02u\tbody=/\\b%s\\W{0,%u}%s\\b/i\thex=%08X%08X\n", id,
                      static_cast<unsigned>(rng() % 10), static_cast<unsigned>(rng() % 100), a,
                      static_cast<unsigned>(rng() % 9), b, static_cast<unsigned>(rng()),
                      static_cast<unsigned>(rng()));
        text += line;
    }
    // Cuts the overshoot to the exact size, usually in the middle of the last line.
    text.resize(kPlainBytes);
    return text;
}

// Built on the first call and shared by the benchmarks, which each call it before their timed loop
// so that generating the text is not measured.
const std::string &Plain() {
    static const std::string plain = RuleLines();
    return plain;
}

// Called after the loop, when the iteration count is final.
void SetPlainBytes(benchmark::State &state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kPlainBytes));
}

void BM_EncryptContainer(benchmark::State &state) {
    const std::string &plain = Plain();
    for (auto _ : state) {
        // Declared inside the loop, so each round starts with an empty result and its release is
        // timed too.
        nol::UniqueBytes out;
        uint32_t length = 0;
        const int32_t code =
            nol::CryptPatternBuffer(reinterpret_cast<const uint8_t *>(plain.data()),
                                    static_cast<int32_t>(plain.size()), &out, &length, 1);
        if (code != nol::CRYPT_OK) state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.get());
    }
    SetPlainBytes(state);
}
BENCHMARK(BM_EncryptContainer)->Unit(benchmark::kMillisecond);

void BM_DecryptContainer(benchmark::State &state) {
    const std::string &plain = Plain();
    nol::UniqueBytes container;
    uint32_t containerLength = 0;
    // Encrypted once, outside the timing; the last argument is 1 to encrypt and 0 to decrypt.
    if (nol::CryptPatternBuffer(reinterpret_cast<const uint8_t *>(plain.data()),
                                static_cast<int32_t>(plain.size()), &container, &containerLength,
                                1) != nol::CRYPT_OK) {
        state.SkipWithError("encrypt failed");
        return;
    }
    state.counters["container_bytes"] = containerLength;
    for (auto _ : state) {
        nol::UniqueBytes out;
        uint32_t length = 0;
        const int32_t code = nol::CryptPatternBuffer(
            container.get(), static_cast<int32_t>(containerLength), &out, &length, 0);
        // Only the length is compared, which keeps a full content check out of the measured time.
        if (code != nol::CRYPT_OK || length != plain.size()) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.get());
    }
    SetPlainBytes(state);
}
BENCHMARK(BM_DecryptContainer)->Unit(benchmark::kMillisecond);

// Md5OfFile over a 16 MiB file (in the page cache after the first round); the stream is opened
// anew each time because the digest closes it.
void BM_Md5OfFile(benchmark::State &state) {
    // The random number keeps runs at the same time from sharing a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("nol_bench_md5_" + std::to_string(std::random_device{}()) + ".bin");
    {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            state.SkipWithError("cannot write the input file");
            return;
        }
        std::fwrite(Plain().data(), 1, Plain().size(), f);
        std::fclose(f);
    }
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            state.SkipWithError("cannot open the input file");
            // Leaves the loop instead of returning, so the input file is still removed below.
            break;
        }
        benchmark::DoNotOptimize(nol::Md5OfFile(f));
    }
    SetPlainBytes(state);
    // With an error code, a failed removal is ignored instead of throwing.
    std::error_code ec;
    std::filesystem::remove(path, ec);
}
BENCHMARK(BM_Md5OfFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
