// New key-material sets and the key file that holds one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protection/cipher.h"

namespace nol {

// A set of key material and the texts its key texts decode to.
struct GeneratedKeys {
    KeyMaterial material;
    std::string decodedA;
    std::string decodedB;
};

// Makes a new set from `random`, which must give uniformly distributed 32-bit values. Each key
// text is one token whose plain text is letters and digits; both are decoded again and checked
// (checksum included) before the set is returned. Uses the process-wide subkey table.
GeneratedKeys GenerateKeyMaterial(const std::function<uint32_t()> &random);

// The key file for `material`: one "name = value" line per value, after a comment header.
std::string FormatKeyFile(const KeyMaterial &material);

}  // namespace nol
