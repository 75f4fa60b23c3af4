// Plain pattern content for tests: `lines` rule lines that differ with `seed`, so that two
// releases share some lines and not others.
#pragma once

#include <string>

namespace nol::test {

inline std::string Rules(int seed, int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) {
        out += "rule " + std::to_string(seed * 7919 + i * 31) + " body=/spam" +
               std::to_string(i % 97) + "/i score=" + std::to_string(i % 13) + "\n";
    }
    return out;
}

}  // namespace nol::test
