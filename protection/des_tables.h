// The DES tables of FIPS 46 and the lookup tables derived from them at compile time.
//
// Bit n of a block or key (FIPS numbering, 1 to 64) is bit n - 1 of the block read as a
// little-endian 64-bit word, i.e. bits are counted from the least significant bit of byte 0.
//
// Inside the rounds each 32-bit half is held "rotated": half-bit i (1 to 32, FIPS numbering)
// sits at word position (33 - i) mod 32, the classic layout in which the eight 6-bit groups of
// the expansion E appear at bits 0, 8, 16 and 24 of the word itself and of the word rotated
// right by 4. That turns E into two rotations, and S-boxes plus P into eight lookups.
#pragma once

#include <array>
#include <cstdint>

namespace nol::des {

// clang-format off
inline constexpr std::array<uint8_t, 64> kInitialPermutation = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6,  64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17,  9, 1,  59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

inline constexpr std::array<uint8_t, 48> kExpansion = {
    32,  1,  2,  3,  4,  5,   4,  5,  6,  7,  8,  9,   8,  9, 10, 11, 12, 13,
    12, 13, 14, 15, 16, 17,  16, 17, 18, 19, 20, 21,  20, 21, 22, 23, 24, 25,
    24, 25, 26, 27, 28, 29,  28, 29, 30, 31, 32,  1};

inline constexpr std::array<uint8_t, 32> kPermutation = {
    16,  7, 20, 21, 29, 12, 28, 17,   1, 15, 23, 26,  5, 18, 31, 10,
     2,  8, 24, 14, 32, 27,  3,  9,  19, 13, 30,  6, 22, 11,  4, 25};

inline constexpr std::array<uint8_t, 56> kPermutedChoice1 = {
    57, 49, 41, 33, 25, 17,  9,   1, 58, 50, 42, 34, 26, 18,
    10,  2, 59, 51, 43, 35, 27,  19, 11,  3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15,   7, 62, 54, 46, 38, 30, 22,
    14,  6, 61, 53, 45, 37, 29,  21, 13,  5, 28, 20, 12,  4};

inline constexpr std::array<uint8_t, 48> kPermutedChoice2 = {
    14, 17, 11, 24,  1,  5,   3, 28, 15,  6, 21, 10,
    23, 19, 12,  4, 26,  8,  16,  7, 27, 20, 13,  2,
    41, 52, 31, 37, 47, 55,  30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53,  46, 42, 50, 36, 29, 32};

inline constexpr std::array<uint8_t, 16> kLeftShifts = {
    1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// kSBoxes[box][row][column].
inline constexpr uint8_t kSBoxes[8][4][16] = {
    {{14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7},
     { 0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8},
     { 4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0},
     {15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13}},
    {{15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10},
     { 3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5},
     { 0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15},
     {13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9}},
    {{10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8},
     {13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1},
     {13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7},
     { 1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12}},
    {{ 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15},
     {13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9},
     {10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4},
     { 3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14}},
    {{ 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9},
     {14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6},
     { 4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14},
     {11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3}},
    {{12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11},
     {10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8},
     { 9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6},
     { 4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13}},
    {{ 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1},
     {13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6},
     { 1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2},
     { 6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12}},
    {{13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7},
     { 1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2},
     { 7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8},
     { 2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11}}};
// clang-format on

// Word position of half-bit i (1 to 32) in the rotated layout.
constexpr int HalfBitPosition(int i) {
    return (33 - i) % 32;
}

// Where the rounds find group g (0 to 7) of E: in the word rotated right by 4 (odd FIPS groups
// 1, 3, 5, 7, i.e. g even) or in the word itself (g odd), at bit kGroupShift[g].
inline constexpr std::array<int, 8> kGroupShift = {24, 24, 16, 16, 8, 8, 0, 0};
constexpr bool GroupInRotatedWord(int g) {
    return g % 2 == 0;
}

constexpr uint32_t RotateRight(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// The layout must give exactly E: bit j (0 = most significant) of the 6-bit group g read from
// the word is half-bit kExpansion[6g + j].
constexpr bool GroupsMatchExpansion() {
    for (int g = 0; g < 8; ++g) {
        for (int j = 0; j < 6; ++j) {
            const int wordBit = kGroupShift[g] + 5 - j + (GroupInRotatedWord(g) ? 4 : 0);
            if (wordBit % 32 != HalfBitPosition(kExpansion[6 * g + j])) return false;
        }
    }
    return true;
}
static_assert(GroupsMatchExpansion());

constexpr bool SBoxRowsArePermutations() {
    for (const auto &box : kSBoxes) {
        for (const auto &row : box) {
            unsigned seen = 0;
            for (uint8_t v : row) seen |= 1u << v;
            if (seen != 0xFFFF) return false;
        }
    }
    return true;
}
static_assert(SBoxRowsArePermutations());

// Initial permutation folded per input byte: kIpTable[j][v] is the contribution of byte j
// holding v to the two halves after IP (L in the low word, R in the high word, both rotated).
constexpr auto MakeIpTable() {
    std::array<std::array<uint64_t, 256>, 8> table{};
    for (int i = 1; i <= 64; ++i) {
        const int source = kInitialPermutation[i - 1] - 1;
        const int target = i <= 32 ? HalfBitPosition(i) : 32 + HalfBitPosition(i - 32);
        for (int v = 0; v < 256; ++v) {
            if ((v >> (source % 8)) & 1) table[source / 8][v] |= uint64_t{1} << target;
        }
    }
    return table;
}

// Inverse initial permutation folded per byte of the preoutput R16 L16 (R16 in the low word,
// L16 in the high word, both rotated): output bit IP[m] is preoutput bit m.
constexpr auto MakeFpTable() {
    std::array<std::array<uint64_t, 256>, 8> table{};
    for (int m = 1; m <= 64; ++m) {
        const int source = m <= 32 ? HalfBitPosition(m) : 32 + HalfBitPosition(m - 32);
        const int target = kInitialPermutation[m - 1] - 1;
        for (int v = 0; v < 256; ++v) {
            if ((v >> (source % 8)) & 1) table[source / 8][v] |= uint64_t{1} << target;
        }
    }
    return table;
}

// S-box g followed by P: kSpTable[g][x] for the 6-bit group x (first bit most significant),
// placed in the rotated layout.
constexpr auto MakeSpTable() {
    std::array<std::array<uint32_t, 64>, 8> table{};
    for (int g = 0; g < 8; ++g) {
        for (int x = 0; x < 64; ++x) {
            const int row = ((x >> 4) & 2) | (x & 1);
            const int column = (x >> 1) & 15;
            const int s = kSBoxes[g][row][column];
            uint32_t word = 0;
            for (int k = 1; k <= 32; ++k) {
                // P output bit k is S output bit kPermutation[k-1]; S-box g fills bits
                // 4g+1..4g+4, most significant bit first.
                const int sBit = kPermutation[k - 1] - 1;
                if (sBit / 4 == g && ((s >> (3 - sBit % 4)) & 1)) {
                    word |= uint32_t{1} << HalfBitPosition(k);
                }
            }
            table[g][x] = word;
        }
    }
    return table;
}

alignas(64) inline constexpr auto kIpTable = MakeIpTable();
alignas(64) inline constexpr auto kFpTable = MakeFpTable();
alignas(64) inline constexpr auto kSpTable = MakeSpTable();

}  // namespace nol::des
