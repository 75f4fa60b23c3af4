// Replays saved inputs through a fuzz target without libFuzzer, so that the corpora and the
// regressions run as ordinary tests in every build (under the sanitizers in the asan build).
//
//   replay_<target> PATH...   each PATH a file or a folder (read recursively, in name order)
//
// Every input goes to LLVMFuzzerTestOneInput in a heap block of exactly its size, so that a
// read past its end is caught by AddressSanitizer. A crash ends the run with the name of the
// input printed just before it; a run that finds no input at all fails too, so that a wrong
// folder cannot pass as an empty one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

bool CollectInputs(const fs::path &path, std::vector<fs::path> *inputs) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_regular_file(status)) {
        inputs->push_back(path);
        return true;
    }
    if (!fs::is_directory(status)) {
        std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", path.string().c_str());
        return false;
    }
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) found.push_back(it->path());
    }
    if (ec) {
        std::fprintf(stderr, "replay: cannot read %s: %s\n", path.string().c_str(),
                     ec.message().c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    inputs->insert(inputs->end(), found.begin(), found.end());
    return true;
}

bool ReadInput(const fs::path &path, std::vector<uint8_t> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!CollectInputs(argv[i], &inputs)) return 2;
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    std::vector<uint8_t> bytes;
    for (const fs::path &path : inputs) {
        if (!ReadInput(path, &bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
            return 2;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.string().c_str(), bytes.size());
        std::fflush(stderr);
        // Exactly the input's size, even for an empty input, as libFuzzer hands it over.
        const auto block = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), block.get());
        LLVMFuzzerTestOneInput(block.get(), bytes.size());
    }
    std::printf("replay: %zu inputs\n", inputs.size());
    return 0;
}
