// Method "prefix LZ": one zstd frame whose matches may reach back into the old data, which is
// referenced as a prefix. Strong on text whose changes are whole inserted or removed runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/core/delta.h"
#include "diffengine/core/progress_meter.h"

namespace nol::delta {

struct ZstdMethodOptions {
    int level = 19;
    bool longMatching = false;  // long-distance matching whatever the window
    int searchLog = 0;          // log2 of the match search's depth; 0 for the level's own
    // log2 of the entries of the hash and match-chain tables, at most the window's; 0 for the
    // level's own (cut to 2^20 from level 16 on windows above 2 MiB)
    int tableLog = 0;
};

// Appends the frame (without its 4-byte magic number) to `out`.
Status EncodeZstdPrefix(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        const ZstdMethodOptions &options, ProgressMeter *meter,
                        std::vector<uint8_t> *out);

Status DecodeZstdPrefix(std::span<const uint8_t> oldData, std::span<const uint8_t> body,
                        std::span<uint8_t> newData);

}  // namespace nol::delta
