// Hand-made payloads of the cover method with stored streams, to reach each check of the decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "common/checked_reader.h"

namespace nol::delta {

struct CoverStreams {
    std::vector<uint64_t> covers;  // gap, len - 1, base, zigzag delta per cover
    std::vector<uint64_t> runs;    // skip, runLen - 1 per difference run
    std::vector<uint8_t> diffBytes;
    std::vector<uint8_t> literals;
};

inline std::vector<uint8_t> Varints(const std::vector<uint64_t> &values) {
    std::vector<uint8_t> out;
    for (uint64_t v : values) AppendVarint(&out, v);
    return out;
}

// `prefix` comes first: the tag, and the reference model when the tag asks for one.
inline std::vector<uint8_t> CoversPayload(const CoverStreams &s, uint64_t flags = 0,
                                          uint8_t coder = 0,
                                          const std::vector<uint8_t> &prefix = {2}) {
    const std::vector<std::vector<uint8_t>> streams = {Varints(s.covers), Varints(s.runs),
                                                       s.diffBytes, s.literals};
    std::vector<uint8_t> out = prefix;
    AppendVarint(&out, flags);
    for (const std::vector<uint8_t> &b : streams) AppendVarint(&out, b.size());
    int last = -1;
    for (int i = 0; i < 4; ++i) {
        if (!streams[i].empty()) last = i;
    }
    for (int i = 0; i < 4; ++i) {
        if (streams[i].empty()) continue;
        out.push_back(coder);
        if (i != last) AppendVarint(&out, streams[i].size());
    }
    for (const std::vector<uint8_t> &b : streams) out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace nol::delta
