// Arbitrary bytes as a difference file for the apply side: listing and apply with every check
// on, then once more with the checksums skipped so that mutated headers and payloads reach the
// field checks and the delta decoder. None of it may crash, over-read or allocate beyond the
// declared sizes. (The apply command line has a target of its own: fuzz_engine_command_line.)
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/format/difference_apply.h"
#include "diffengine/format/difference_file.h"

namespace {

using namespace nol::diff;
using nol::String;

// Sizes above these are valid but would only measure the allocator.
constexpr uint64_t kMaxFuzzOld = 1 << 20;
constexpr uint64_t kMaxFuzzNew = 16 << 20;

void FuzzFile(std::span<const uint8_t> input) {
    String entry;
    ListInMemory(input, &entry);

    DifferenceFile file;
    if (ParseDifferenceFile(input, &file, ChecksumCheck::kSkip) != ParseStatus::kOk) return;
    if (file.header.oldSize > kMaxFuzzOld || file.header.newSize > kMaxFuzzNew) return;
    // A fixed old content; make_seeds.cpp builds its difference files against the same bytes.
    std::vector<uint8_t> oldData(static_cast<size_t>(file.header.oldSize));
    for (size_t i = 0; i < oldData.size(); ++i) oldData[i] = static_cast<uint8_t>(i * 31 + 7);
    std::vector<uint8_t> newData;
    ApplyInMemory(input, oldData, &newData);
    ApplyInMemory(input, oldData, &newData, ChecksumCheck::kSkip);
    Reconstruct(file.header, oldData, file.payload, &newData);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    FuzzFile(input);
    return 0;
}
