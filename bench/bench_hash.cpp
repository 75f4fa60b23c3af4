// The hash pipeline over a set of 20 encrypted pattern files of 50 MB of plain content in all,
// and its three stages on the same data: decrypting every file, joining the working files and
// digesting the joined file. Throughput is counted in plain content bytes throughout.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "pipeline/pattern_session.h"
#include "platform/platform.h"
#include "protection/cipher.h"
#include "protection/container.h"
#include "protection/md5.h"
#include "util/dlist.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20;
constexpr size_t kTotalPlainBytes = size_t{50} << 20;

nol::String LibraryPath(const fs::path &path) {
    const std::string text = path.string();
    nol::String out(text.begin(), text.end());  // the scratch paths are ASCII
    for (auto &c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

// Rule lines of the kind pattern files hold: an id, a field, a quoted phrase and a score.
std::string RuleText(size_t bytes, uint32_t seed) {
    static const char *const kFields[] = {"subject", "body", "from", "header", "uri"};
    static const char *const kWords[] = {"free",  "offer", "winner", "viagra",     "loan",
                                         "click", "now",   "cheap",  "money",      "urgent",
                                         "bank",  "prize", "deal",   "unsubscribe"};
    std::mt19937 rng(seed);
    std::string text;
    text.reserve(bytes + 128);
    for (uint32_t id = 0; text.size() < bytes; ++id) {
        text += "rule " + std::to_string(seed * 1000000u + id) + ": " +
                kFields[rng() % std::size(kFields)] + " contains \"";
        const unsigned words = 1 + rng() % 4;
        for (unsigned w = 0; w < words; ++w) {
            if (w) text += ' ';
            text += kWords[rng() % std::size(kWords)];
        }
        text += "\" score " + std::to_string(rng() % 100) + "." + std::to_string(rng() % 10) + "\n";
    }
    text.resize(bytes);
    return text;
}

void WriteBytes(const fs::path &path, const uint8_t *data, size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::abort();
    }
}

// The set, made once: encrypted files in set/, and the same files decrypted into temp/ as the
// pipeline's working files together with their joined file, for the stage benchmarks.
class Fixture {
  public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "nolbenchXXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        fs::create_directories(root_ / "set");
        fs::create_directories(root_ / "temp");
        const uint8_t mask = nol::PlainMask();
        for (int i = 0; i < kFiles; ++i) {
            std::string plain = RuleText(kTotalPlainBytes / kFiles, static_cast<uint32_t>(i + 1));
            for (auto &c : plain) c = static_cast<char>(static_cast<uint8_t>(c) ^ mask);
            nol::UniqueBytes encrypted;
            uint32_t length = 0;
            if (nol::CryptPatternBuffer(reinterpret_cast<const uint8_t *>(plain.data()),
                                        static_cast<int32_t>(plain.size()), &encrypted, &length,
                                        1) != nol::CRYPT_OK) {
                std::abort();
            }
            const std::string name = "rules" + std::to_string(i) + ".ptn";
            WriteBytes(root_ / "set" / name, encrypted.get(), length);
            encryptedPaths_.push_back(LibraryPath(root_ / "set" / name));
            workingPaths_.push_back(LibraryPath(root_ / "temp" / ("~rn_" + name)));
        }
        tempFolder_ = LibraryPath(root_ / "temp") + NolChar('\\');
        joinedPath_ = LibraryPath(root_ / "joined.ptn");
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    nol::PatternSession Session() const {
        return nol::PatternSession(nullptr, nullptr, nullptr, tempFolder_.c_str(), true, true);
    }

    void FillList(nol::DList &list, const std::vector<nol::String> &paths) const {
        for (const auto &p : paths) list.Push(nol::DuplicateText(p.c_str()));
    }

    const std::vector<nol::String> &encrypted() const { return encryptedPaths_; }
    const std::vector<nol::String> &working() const { return workingPaths_; }
    const nol::String &joined() const { return joinedPath_; }

  private:
    fs::path root_;
    nol::String tempFolder_;
    nol::String joinedPath_;
    std::vector<nol::String> encryptedPaths_;
    std::vector<nol::String> workingPaths_;
};

Fixture &TheFixture() {
    static Fixture fixture;
    return fixture;
}

// The working files and the joined file, as the pipeline leaves them before its clean-up.
void PrepareWorkingFiles(Fixture &f) {
    static bool done = false;
    if (done) return;
    nol::PatternSession session = f.Session();
    nol::OwningDList list;
    for (size_t i = 0; i < f.encrypted().size(); ++i) {
        if (!session.CryptPatternFile(f.encrypted()[i].c_str(), f.working()[i].c_str(), false)) {
            std::abort();
        }
    }
    f.FillList(list, f.working());
    if (!session.JoinPatternFiles(list, f.joined().c_str(), true, true)) std::abort();
    done = true;
}

void CountPlainBytes(benchmark::State &state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kTotalPlainBytes));
}

void BM_HashPatternSet(benchmark::State &state) {
    Fixture &f = TheFixture();
    nol::OwningDList list;
    f.FillList(list, f.encrypted());
    char digest[17];
    for (auto _ : state) {
        nol::PatternSession session = f.Session();
        if (!session.HashPatternSet(list, digest, sizeof digest)) {
            state.SkipWithError("hash failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    CountPlainBytes(state);
}

// Stage 1: every encrypted file decrypted into its working file.
void BM_DecryptStage(benchmark::State &state) {
    Fixture &f = TheFixture();
    nol::PatternSession session = f.Session();
    for (auto _ : state) {
        for (size_t i = 0; i < f.encrypted().size(); ++i) {
            if (!session.CryptPatternFile(f.encrypted()[i].c_str(), f.working()[i].c_str(),
                                          false)) {
                state.SkipWithError("decrypt failed");
                return;
            }
        }
    }
    CountPlainBytes(state);
}

// Stage 2: the working files joined, sorted and lower-cased as the pipeline asks.
void BM_JoinStage(benchmark::State &state) {
    Fixture &f = TheFixture();
    PrepareWorkingFiles(f);
    nol::PatternSession session = f.Session();
    nol::OwningDList list;
    f.FillList(list, f.working());
    for (auto _ : state) {
        if (!session.JoinPatternFiles(list, f.joined().c_str(), true, true)) {
            state.SkipWithError("join failed");
            break;
        }
    }
    CountPlainBytes(state);
}

// Stage 3: the digest of the joined file.
void BM_DigestStage(benchmark::State &state) {
    Fixture &f = TheFixture();
    PrepareWorkingFiles(f);
    for (auto _ : state) {
        std::FILE *file = nol::platform::OpenFile(f.joined().c_str(), "rb");
        if (file == nullptr) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(nol::Md5OfFile(file));
    }
    CountPlainBytes(state);
}

}  // namespace

BENCHMARK(BM_HashPatternSet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecryptStage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JoinStage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DigestStage)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
