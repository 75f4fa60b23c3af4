/*
 * Checks the pattern cipher against known DES results and against itself. The cipher is DES with
 * the bits of every byte in reverse order, so the known vectors are turned round before use.
 * SetCipherKey fills a table that later CipherBlock and CipherBlocks calls share, so a key must be
 * set first and stays in force until the next one. Encipher sets its key on each call, and several
 * tests then decipher with the key it left behind. The random tests use fixed seeds, so a failure
 * can be repeated.
 */
#include "protection/cipher.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nol {
namespace {

using Block = std::array<uint8_t, 8>;

uint8_t ReverseBits(uint8_t b) {
    uint8_t r = 0;
    // Bit i moves to bit 7 - i: 0x13, binary 00010011, becomes 11001000, which is 0xC8.
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// A block given in the usual DES notation (most significant bit first), turned into this
// cipher's bit order.
Block FromDesHex(const std::string &hex) {
    Block block{};
    for (size_t i = 0; i < 8; ++i) {
        // Takes two digits per byte, so hex must hold sixteen. The byte order stays and only the
        // bits inside each byte turn: "1334..." starts with 0xC8, 0x2C.
        block[i] = ReverseBits(static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)));
    }
    return block;
}

// Leaves `key` loaded in the cipher's table, which callers use to decipher afterwards without
// setting it again.
Block Encipher(const Block &key, const Block &in) {
    Block out{};
    SetCipherKey(key.data());
    CipherBlock(out.data(), in.data(), 0);
    return out;
}

Block RandomBlock(std::mt19937 &rng) {
    // Each byte uses up one number of the generator and keeps its low eight bits.
    Block block{};
    for (auto &b : block) b = static_cast<uint8_t>(rng());
    return block;
}

// All three are sixteen hex digits in the usual DES notation and go through FromDesHex before use.
struct Vector {
    const char *key;
    const char *plain;
    const char *cipher;
};

// Published known answers: the classic worked example, the textbook (Stallings) example, the
// FIPS 81 example, NBS variable-plaintext and variable-key entries and the all-zero and all-one
// keys.
constexpr Vector kVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0F1571C947D9E859", "02468ACEECA86420", "DA02CE3A89ECAC3B"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
};

TEST(CipherBlock, ReproducesPublishedVectorsWithBitsReversedInEveryByte) {
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.key);
        const Block key = FromDesHex(v.key);
        const Block plain = FromDesHex(v.plain);
        const Block cipher = FromDesHex(v.cipher);
        EXPECT_EQ(Encipher(key, plain), cipher);
        Block back{};
        // No key is set here: the table still holds the one from Encipher above, and the same
        // table serves both directions.
        CipherBlock(back.data(), cipher.data(), 1);
        EXPECT_EQ(back, plain);
    }
}

// DES leaves the lowest bit of each key byte unused, as parity. With the bits reversed it is the
// highest one, 0x80.
TEST(CipherBlock, MostSignificantBitOfEachKeyByteIsIgnored) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        const Block key = RandomBlock(rng);
        const Block plain = RandomBlock(rng);
        Block parityFlipped = key;
        const auto mask = static_cast<uint8_t>(rng() | 1);  // at least one byte changes
        for (int i = 0; i < 8; ++i) {
            // Bit i of the mask decides whether key byte i changes, so the trials flip different
            // groups of bytes.
            if ((mask >> i) & 1) parityFlipped[i] ^= 0x80;
        }
        EXPECT_EQ(Encipher(parityFlipped, plain), Encipher(key, plain));
        // Any other key bit does matter.
        Block keyBitFlipped = key;
        // The shift runs from 0 to 6 and so never reaches the ignored bit 7. Trial 9, for example,
        // flips 0x04 in byte 1.
        keyBitFlipped[trial % 8] ^= static_cast<uint8_t>(1 << (trial % 7));
        EXPECT_NE(Encipher(keyBitFlipped, plain), Encipher(key, plain));
    }
}

TEST(CipherBlock, DecipherUndoesEncipherAlsoInPlace) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
        const Block key = RandomBlock(rng);
        const Block plain = RandomBlock(rng);
        const Block cipher = Encipher(key, plain);
        EXPECT_NE(cipher, plain);

        Block inPlace = plain;
        // Input and output are the same block, so the cipher has to read all eight bytes before it
        // writes any.
        CipherBlock(inPlace.data(), inPlace.data(), 0);
        EXPECT_EQ(inPlace, cipher);
        CipherBlock(inPlace.data(), inPlace.data(), 1);
        EXPECT_EQ(inPlace, plain);

        Block back{};
        CipherBlock(back.data(), cipher.data(), 7);  // any non-zero value deciphers
        EXPECT_EQ(back, plain);
    }
}

TEST(CipherBlock, TableHoldsTheMostRecentKey) {
    const Block first = FromDesHex("133457799BBCDFF1");
    const Block second = FromDesHex("0F1571C947D9E859");
    const Block plain = FromDesHex("0123456789ABCDEF");
    SetCipherKey(first.data());
    SetCipherKey(second.data());
    Block out{};
    CipherBlock(out.data(), plain.data(), 0);
    // `out` was computed before these calls to Encipher, which load the table anew, so they cannot
    // affect it.
    EXPECT_EQ(out, Encipher(second, plain));
    EXPECT_NE(out, Encipher(first, plain));
}

TEST(CipherBlocks, EqualsCipherBlockPerBlock) {
    std::mt19937 rng(3);
    const Block key = RandomBlock(rng);
    // Counts around the interleaving width, so that every remainder is covered.
    for (size_t blocks : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u}) {
        for (int decrypt : {0, 1}) {
            SCOPED_TRACE(testing::Message() << blocks << " blocks, decrypt " << decrypt);
            // With 0 blocks the vectors are empty and data() may be null, so CipherBlocks must not
            // touch either pointer.
            std::vector<uint8_t> input(8 * blocks);
            for (auto &b : input) b = static_cast<uint8_t>(rng());
            // Set once per round, so the single-block and the many-block calls below work from the
            // same table.
            SetCipherKey(key.data());

            std::vector<uint8_t> expected(input.size());
            for (size_t i = 0; i < blocks; ++i) {
                // The blocks do not depend on each other, so ciphering them one at a time gives
                // the reference for any grouping inside CipherBlocks.
                CipherBlock(expected.data() + 8 * i, input.data() + 8 * i, decrypt);
            }
            std::vector<uint8_t> separate(input.size());
            CipherBlocks(separate.data(), input.data(), blocks, decrypt);
            EXPECT_EQ(separate, expected);

            std::vector<uint8_t> inPlace = input;
            // In place, a group of blocks handled together must be read before its results
            // overwrite it.
            CipherBlocks(inPlace.data(), inPlace.data(), blocks, decrypt);
            EXPECT_EQ(inPlace, expected);
        }
    }
}

}  // namespace
}  // namespace nol
