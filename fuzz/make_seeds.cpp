// Writes the seed inputs of every fuzz target, made by the library itself, so that a fuzz run
// starts from real files instead of having to discover the formats. Each valid seed is read back
// through the reader its target drives, so that a seed that no longer parses fails here:
//
//   nol_fuzz_make_seeds FOLDER     writes FOLDER/<target>/seed-<name> (FOLDER must not exist)
//
// Each target gets valid inputs and a few near-valid ones (cut short, a field off by one, a
// checksum broken), which reach the checks behind the first ones. The committed corpora in
// fuzz/corpus/ started from this output; scripts/run-fuzzers.sh grows them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "diffengine/core/delta.h"
#include "diffengine/core/lzma_prefix_method.h"
#include "diffengine/core/progress_meter.h"
#include "diffengine/format/command_line.h"
#include "diffengine/format/difference_apply.h"
#include "diffengine/format/difference_build.h"
#include "diffengine/format/difference_file.h"
#include "pipeline/pattern_session.h"
#include "platform/utf.h"
#include "protection/cipher.h"
#include "protection/container.h"
#include "protection/key_text_encoder.h"
#include "util/dlist.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set by Fail and not cleared again; main turns it into exit status 1 at the end. One bad seed
// therefore doesn't keep the later ones from being written and checked.
bool failed = false;

// Reports a problem and returns, so the caller decides what follows: the seed functions `continue`
// when there is nothing left to write, and carry on after a failed read-back, where the seed still
// gets written.
void Fail(const std::string &what) {
    std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
    failed = true;
}

Bytes FromText(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Going through std::u8string makes the path constructor read the bytes as UTF-8. A plain char
// string would be read in the platform's narrow encoding, which need not be UTF-8.
fs::path Utf8Path(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// The seed folder of one fuzz target. The constructor uses the throwing form of
// create_directories, so a folder that can't be made ends the run there rather than through Fail.
class Target {
  public:
    Target(const fs::path &root, const char *name) : folder_(root / name) {
        fs::create_directories(folder_);
    }

    // Names must be distinct within a target, variant suffixes included: the file is opened with
    // trunc, so a second seed of the same name replaces the first.
    void Write(const std::string &name, const Bytes &bytes) const {
        std::ofstream out(folder_ / ("seed-" + name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // A failed open or write leaves the stream in a failed state that flush() doesn't clear,
        // so this one test covers opening, writing and flushing.
        if (!out.flush()) Fail("cannot write " + (folder_ / name).string());
    }

    // The valid input and its near-valid variants: cut in half, cut by one byte, and the byte
    // at `flip` changed.
    void WriteWithVariants(const std::string &name, const Bytes &bytes, size_t flip) const {
        Write(name, bytes);
        // A shorter input has no useful cuts: for one byte, both the half and the short variant
        // would be empty.
        if (bytes.size() < 2) return;
        Write(name + "-half", Bytes(bytes.begin(), bytes.begin() + long(bytes.size() / 2)));
        Write(name + "-short", Bytes(bytes.begin(), bytes.end() - 1));
        Bytes flipped = bytes;
        // The modulo keeps the index in range for callers that compute `flip` without looking at
        // the size: an offset equal to the size wraps to byte 0. The caller has to rule out an
        // empty input, as the test above does.
        flipped[flip % bytes.size()] ^= 0x01;
        Write(name + "-flipped", flipped);
    }

  private:
    fs::path folder_;
};

// Plain contents of pattern files: rule lines like a real set holds, and bytes of every value.
struct Plain {
    const char *name;
    Bytes bytes;
};

// The order is part of the contract: other functions pick entries by index, [2] for the rule text
// and [3] for the binary bytes, and SplitSeeds uses [0] to [3]. Add new contents at the end.
std::vector<Plain> PlainContents() {
    Bytes binary(600);
    // 7 is odd, so the first 256 values of i give 256 different bytes. The i / 256 term shifts the
    // next round by one, so the content doesn't simply repeat: i = 0 gives 0, and i = 256 gives
    // 1793, which is 1 as a byte.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7 + i / 256);
    std::string rules;
    // The 40 lines come to 1648 bytes. ContentPairs edits this text at fixed offsets up to 960 and
    // DifferenceSeeds takes its first 120 bytes, so a much shorter text would put those iterators
    // out of range.
    for (int i = 0; i < 40; ++i) {
        rules += "rule " + std::to_string(1000 + i) + " subject \"offer " + std::to_string(i * 37) +
                 "\" score 4.5\r\n";
    }
    return {
        {"one-byte", FromText("x")},
        {"one-line", FromText("rule 1 body \"free money\" score 5\r\n")},
        {"rules", FromText(rules)},
        {"binary", binary},
    };
}

// ---- fuzz_container: encrypted pattern files and the zip archives inside them ---------------

void ContainerSeeds(const Target &target) {
    // Each content yields two kinds of seed: the encrypted file, for the target's direct
    // decryption, and the bare zip archive, for the pass where the target builds the container
    // itself.
    for (const Plain &plain : PlainContents()) {
        nol::UniqueBytes out;
        uint32_t length = 0;
        // The last argument picks the direction: 1 encrypts here, 0 decrypts in the read-back
        // below.
        if (nol::CryptPatternBuffer(plain.bytes.data(), static_cast<int32_t>(plain.bytes.size()),
                                    &out, &length, 1) != nol::CRYPT_OK) {
            Fail(std::string("cannot encrypt ") + plain.name);
            continue;
        }
        const Bytes file(out.get(), out.get() + length);
        nol::UniqueBytes back;
        uint32_t backLength = 0;
        if (nol::CryptPatternBuffer(file.data(), static_cast<int32_t>(file.size()), &back,
                                    &backLength, 0) != nol::CRYPT_OK ||
            Bytes(back.get(), back.get() + backLength) != plain.bytes) {
            Fail(std::string("encrypted ") + plain.name + " does not decrypt");
        }
        // The header (1024 bytes), the tail byte, then the blocks: flip one inside the blocks.
        target.WriteWithVariants(std::string("encrypted-") + plain.name, file, 1030);

        // The target also enciphers its input as an archive, so plain zip archives reach the
        // zip reader directly.
        int32_t archiveLength = 0;
        const nol::UniqueBytes archive =
            nol::ZipToMemory(plain.bytes.data(), static_cast<int32_t>(plain.bytes.size()),
                             nol::kArchiveEntryName, &archiveLength);
        if (!archive) {
            Fail(std::string("cannot zip ") + plain.name);
            continue;
        }
        target.Write(std::string("archive-") + plain.name,
                     Bytes(archive.get(), archive.get() + archiveLength));
    }
    const Bytes rules = PlainContents()[2].bytes;
    int32_t archiveLength = 0;
    // A well-formed archive of the same rules whose entry is not called kArchiveEntryName, unlike
    // the archives of the loop above.
    const nol::UniqueBytes other = nol::ZipToMemory(
        rules.data(), static_cast<int32_t>(rules.size()), "other-entry.txt", &archiveLength);
    if (other) target.Write("archive-other-entry", Bytes(other.get(), other.get() + archiveLength));
}

// ---- fuzz_delta_decode: new size, old size, old bytes, payload ------------------------------

struct Pair {
    const char *name;
    Bytes oldData;
    Bytes newData;
};

// Stores the low 32 bits, lowest byte first. Callers pass differences computed in unsigned 64-bit
// arithmetic; a backward distance wraps, and its low half is the two's complement displacement x86
// expects: 64 - 77 becomes F3 FF FF FF. The four bytes must already exist in the vector.
void Put32(Bytes *b, size_t at, uint64_t v) {
    for (int k = 0; k < 4; ++k) (*b)[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// x86-64-like code, then a data page: each function calls another, takes the address of data
// and tests a flag past the end. `grow` more bytes in the third function move the later ones
// but not the data, so their references change and the encoder predicts them.
Bytes MovedCode(size_t grow) {
    // With grow = 0 the code ends at 64 + 64 * 48 = 3136, with grow = 24 at 3160. Both round up to
    // a data page at 4096, which is what keeps the data in place. From grow = 960 on, the code
    // would end at 4096 or later and the data would move too.
    constexpr size_t kFunctions = 64, kBody = 48, kPage = 4096;
    std::vector<size_t> starts(kFunctions);
    size_t end = 64;  // after the header of an x86-64 ELF file
    for (size_t f = 0; f < kFunctions; ++f) {
        starts[f] = end;
        // The extra bytes follow the third function's body, so the fourth is the first to move:
        // from 208 to 232 for grow = 24.
        end += kBody + (f == 2 ? grow : 0);
    }
    // The flag lies 64 bytes past the end of the image: with data at 4096 the image is 8192 bytes
    // long and the flag's address is 8256. It is referred to but not stored.
    const size_t data = (end / kPage + 1) * kPage, flag = data + kPage + 64;
    Bytes out(data + kPage, 0x90);
    const uint8_t header[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(header), std::end(header), out.begin());
    // The machine field of the ELF header, little endian; 0x3E marks x86-64.
    out[18] = 0x3E, out[19] = 0;
    for (size_t k = data; k < out.size(); ++k) out[k] = static_cast<uint8_t>(k * 37 / 5);
    for (size_t f = 0; f < kFunctions; ++f) {
        const size_t at = starts[f];
        // A 5-byte call. Its displacement counts from the next instruction, hence at + 13. As 13
        // and 64 share no factor, f * 13 % 64 makes each function the target of one call: function
        // 1 calls 13, function 5 calls 1, and function 0 calls itself.
        out[at + 8] = 0xE8;
        Put32(&out, at + 9, starts[f * 13 % kFunctions] - (at + 13));
        // A 7-byte lea relative to the instruction pointer, ending at at + 27. Function 3 stores
        // 4096 + 48 - 235 = 3909; after a move by 24 it stores 3885 for the same address.
        out[at + 20] = 0x48, out[at + 21] = 0x8D, out[at + 22] = 0x05;
        Put32(&out, at + 23, data + f * 16 - (at + 27));
        // A 7-byte compare of the flag with the zero at at + 36. That immediate follows the
        // displacement, so the distance counts from at + 37, not from the end of the displacement.
        out[at + 30] = 0x83, out[at + 31] = 0x3D, out[at + 36] = 0;
        Put32(&out, at + 32, flag - (at + 37));
    }
    return out;
}

// x86-64 code new in the new release: functions of opcode-like bytes that call a few dozen
// targets, so that the encoder filters the calls in its literals.
Bytes NewCode(size_t functions, uint32_t seed) {
    Bytes out = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    out.resize(64, 0);
    out[18] = 0x3E;
    const uint8_t ops[] = {0x48, 0x89, 0x8B, 0x83, 0xC3, 0x0F, 0x85, 0x74, 0x31, 0xC0, 0x5D, 0x41};
    uint32_t state = seed;
    auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 16; };
    for (size_t f = 0; f < functions * 6; ++f) {
        for (int b = 0; b < 7; ++b) out.push_back(ops[next() % sizeof ops]);
        const uint32_t target = 0x10000 + next() % 40 * 0x240;
        out.push_back(0xE8);
        out.resize(out.size() + 4);
        Put32(&out, out.size() - 4, target - static_cast<uint32_t>(out.size()));
    }
    return out;
}

void Leb(Bytes *out, uint64_t v) {
    do {
        const uint8_t low = v & 0x7F;
        v >>= 7;
        out->push_back(v != 0 ? low | 0x80 : low);
    } while (v != 0);
}

// A WebAssembly module whose functions call others and load static data by address. `added`
// functions at the start move every function's index, and `grown` bytes before the data every
// address, so that the encoder renumbers the old module's operands.
Bytes WasmProgram(size_t added, size_t grown) {
    constexpr size_t kFunctions = 160;
    Bytes code;
    Leb(&code, kFunctions + added);
    for (size_t f = 0; f < kFunctions + added; ++f) {
        const size_t own = f < added ? f * 11 : f - added;
        // Two locals; f32.const OWN; drop: each body its own shape, which is how the encoder
        // pairs them. In the new release every third function has its locals the other way
        // round.
        Bytes body = {
            0x01, 0x02, 0x7F, 0x43, static_cast<uint8_t>(own), static_cast<uint8_t>(own >> 8),
            0,    0,    0x1A};
        const uint8_t local = (own % 2) ^ (added != 0 && own % 3 == 0);
        for (size_t k = 0; k < 6; ++k) body.insert(body.end(), {0x20, local, 0x1A});
        for (size_t k = 0; k < 4; ++k) {
            body.push_back(0x10);
            Leb(&body, (own * 7 + k * 13) % kFunctions + added);
            body.insert(body.end(), {0x41, 0x00, 0x28, 0x02});
            Leb(&body, 4096 + grown + (own * 5 + k) % 64 * 8);
            body.insert(body.end(), {0x1A, 0x41});  // drop; i32.const ADDRESS; drop
            Leb(&body, 4096 + grown + (own * 3 + k) % 64 * 8);
            body.push_back(0x1A);
        }
        body.push_back(0x0B);
        Leb(&code, body.size());
        code.insert(code.end(), body.begin(), body.end());
    }
    Bytes out = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00, 0x0A};
    Leb(&out, code.size());
    out.insert(out.end(), code.begin(), code.end());
    // The data at 4096: `grown` bytes, then 64 items, each a pointer to another and its number.
    Bytes data(grown, 0x11);
    for (size_t item = 0; item < 64; ++item) {
        const uint64_t to = 4096 + grown + (item * 5) % 64 * 8;
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(to >> (8 * k)));
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(item >> (8 * k)));
    }
    Bytes segment = {0x01, 0x00, 0x41, 0x80, 0x20, 0x0B};  // active, at i32.const 4096
    Leb(&segment, data.size());
    segment.insert(segment.end(), data.begin(), data.end());
    out.push_back(0x0B);
    Leb(&out, segment.size());
    out.insert(out.end(), segment.begin(), segment.end());
    return out;
}

std::vector<Pair> ContentPairs() {
    const Bytes rules = PlainContents()[2].bytes;
    Bytes edited = rules;
    edited[100] = '#';
    edited.insert(edited.begin() + 400, rules.begin(), rules.begin() + 90);
    edited.erase(edited.begin() + 900, edited.begin() + 960);
    const Bytes binary = PlainContents()[3].bytes;
    Bytes reversed(binary.rbegin(), binary.rend());
    return {
        {"empty", {}, {}},
        {"from-empty", {}, FromText("rule 1 body \"free money\" score 5\r\n")},
        {"to-empty", rules, {}},
        {"same", rules, rules},
        {"edited", rules, edited},
        {"unrelated", rules, reversed},
        {"moved-code", MovedCode(0), MovedCode(24)},
        {"renumbered-wasm", WasmProgram(0, 0), WasmProgram(2, 24)},
        {"new-code", NewCode(4, 1), NewCode(80, 2)},
    };
}

// Matches how the target reads its two size fields: three bytes, lowest first, so 1648 becomes 70
// 06 00. Higher bits are dropped, and the target further cuts the new size to 20 bits, so contents
// must stay below 1 MiB.
void AppendSize(Bytes *out, size_t size) {
    for (int k = 0; k < 3; ++k) out->push_back(static_cast<uint8_t>(size >> (8 * k)));
}

void DeltaSeeds(const Target &target) {
    const nol::delta::EncodeOptions switches[] = {{true, true}, {false, false}};
    for (const Pair &pair : ContentPairs()) {
        for (const auto &options : switches) {
            Bytes payload;
            if (nol::delta::Encode(pair.oldData, pair.newData, options, {}, &payload) !=
                nol::delta::Status::kOk) {
                Fail(std::string("cannot encode ") + pair.name);
                continue;
            }
            Bytes decoded(pair.newData.size());
            if (nol::delta::Decode(pair.oldData, payload, decoded) != nol::delta::Status::kOk ||
                decoded != pair.newData) {
                Fail(std::string("payload of ") + pair.name + " does not decode");
            }
            Bytes input;
            AppendSize(&input, pair.newData.size());
            AppendSize(&input, pair.oldData.size());
            input.insert(input.end(), pair.oldData.begin(), pair.oldData.end());
            input.insert(input.end(), payload.begin(), payload.end());
            const std::string name =
                std::string(pair.name) + (options.thoroughMatcher ? "-ab" : "-plain");
            target.WriteWithVariants(name, input, 6 + pair.oldData.size() + payload.size() / 2);
            // One byte more is asked for than the payload makes.
            Bytes longer;
            AppendSize(&longer, pair.newData.size() + 1);
            longer.insert(longer.end(), input.begin() + 3, input.end());
            target.Write(name + "-new-size-plus-one", longer);
        }
    }
    // LZMA after the old data, whichever method Encode keeps on these small pairs.
    for (const Pair &pair : ContentPairs()) {
        if (pair.newData.empty()) continue;
        nol::delta::ProgressMeter meter(nol::delta::Progress{});
        Bytes payload{5};
        if (nol::delta::EncodeLzmaPrefix(pair.oldData, pair.newData, false, &meter, &payload) !=
            nol::delta::Status::kOk) {
            continue;  // packs no smaller than the new data
        }
        Bytes input;
        AppendSize(&input, pair.newData.size());
        AppendSize(&input, pair.oldData.size());
        input.insert(input.end(), pair.oldData.begin(), pair.oldData.end());
        input.insert(input.end(), payload.begin(), payload.end());
        target.WriteWithVariants(std::string(pair.name) + "-lzma-prefix", input,
                                 6 + pair.oldData.size() + payload.size() / 2);
    }
}

// ---- fuzz_difference_file: whole difference files -------------------------------------------

// The old content the target holds for a difference file: it cannot carry one of its own.
Bytes TargetOldContent(size_t size) {
    Bytes old(size);
    // Must stay the same formula as in fuzz_difference_file.cpp. The target rebuilds the old
    // content from the header's size alone, and with other bytes these files would no longer be
    // differences against what it holds.
    for (size_t i = 0; i < size; ++i) old[i] = static_cast<uint8_t>(i * 31 + 7);
    return old;
}

// Invalid UTF-8 gives an empty string without a report, so the literals passed in must be valid.
nol::String Text16(std::string_view utf8) {
    std::optional<nol::String> text = nol::platform::Utf8ToUtf16(utf8);
    return text ? *text : nol::String();
}

void DifferenceSeeds(const Target &target) {
    struct Case {
        const char *name;
        const char *entry;
        const char *oldName;
        const char *newName;
        size_t oldSize;
        uint32_t options;
    };
    const Case cases[] = {
        {"two-files", "a.ptn;b.ptn", "~ro_old.ptn", "~rn_new.ptn", 3000,
         rtpatch::kOptionThoroughMatcher | rtpatch::kOptionStrongEntropy},
        {"one-file-plain", "rules.ptn", "~ro_old.ptn", "~rn_new.ptn", 700, 0},
        {"switch-a", "a.ptn;;b.ptn;", "old", "new", 200, rtpatch::kOptionThoroughMatcher},
        {"switch-b", "x/y.ptn", "old", "new", 200, rtpatch::kOptionStrongEntropy},
        {"unicode-names", "r\xC3\xA8gles.ptn;\xE6\x96\x87.ptn", "\xC3\xA9t\xC3\xA9.ptn",
         "\xF0\x9F\x93\x84.ptn", 64,
         rtpatch::kOptionThoroughMatcher | rtpatch::kOptionStrongEntropy},
        {"empty-old", "a.ptn", "old", "new", 0, 0},
    };
    for (const Case &c : cases) {
        const Bytes oldData = TargetOldContent(c.oldSize);
        Bytes newData = oldData;
        // An empty old content has no byte to change, and the new content is then just the 120
        // inserted bytes. For 3000 old bytes, byte 1000 changes and the insertion goes in at 1500,
        // giving 3120.
        if (!newData.empty()) newData[newData.size() / 3] ^= 0x55;
        const Bytes rules = PlainContents()[2].bytes;
        newData.insert(newData.begin() + long(newData.size() / 2), rules.begin(),
                       rules.begin() + 120);
        nol::diff::DifferenceHeader header;
        Bytes payload;
        if (nol::diff::BuildDifference(Text16(c.entry), Text16(c.oldName), Text16(c.newName),
                                       oldData, newData, c.options, {}, &header,
                                       &payload) != nol::diff::BuildStatus::kOk) {
            Fail(std::string("cannot build ") + c.name);
            continue;
        }
        Bytes file = nol::diff::EncodeHeader(header);
        // Has to be taken before the payload is appended, since the offsets below use it as the
        // boundary between header and payload.
        const size_t headerSize = file.size();
        file.insert(file.end(), payload.begin(), payload.end());
        Bytes applied;
        if (nol::diff::ApplyInMemory(file, oldData, &applied) != rtpatch::ApplyCode::kOk ||
            applied != newData) {
            Fail(std::string("difference ") + c.name + " does not apply");
        }
        // Flip a payload byte: only the skipped-checksum pass of the target decodes it.
        target.WriteWithVariants(c.name, file, headerSize + payload.size() / 2);
        // Damages the header while the payload stays whole, the counterpart of the payload flip
        // above.
        Bytes headerFlipped = file;
        headerFlipped[headerSize / 2] ^= 0x20;
        target.Write(std::string(c.name) + "-header-flipped", headerFlipped);
        target.Write(std::string(c.name) + "-header-only",
                     Bytes(file.begin(), file.begin() + long(headerSize)));
    }
}

// ---- fuzz_key_text: "!CRYPT!" texts --------------------------------------------------------

Bytes TextBytes(const char *text) {
    // Stops at the first NUL, so the text must be NUL-terminated; the NUL itself doesn't go into
    // the seed.
    return FromText(std::string_view(text));
}

void KeyTextSeeds(const Target &target) {
    const nol::KeyMaterial &material = nol::BuiltInKeyMaterial();
    target.WriteWithVariants("built-in-a", TextBytes(material.keyTextA.data()), 20);
    target.WriteWithVariants("built-in-b", TextBytes(material.keyTextB.data()), 20);
    // The plain texts need at least three bytes: the check below computes size() - 3 and compares
    // from c_str() + 3, which would wrap and run past the end for a shorter one.
    const struct {
        const char *name;
        std::string plain;
    } plains[] = {
        {"short", "abcdefgh"},
        {"one-token", std::string(64, 'k')},
        {"two-tokens", std::string(100, 'q') + "end"},
        {"three-bytes", "abc"},
    };
    for (const auto &p : plains) {
        const std::string text = nol::EncodeKeyText(p.plain, material);
        // Decoding overwrites its argument, so it works on a copy and `text` remains to be written
        // as the seed.
        std::vector<char> decoded(text.begin(), text.end());
        decoded.push_back('\0');
        // Decoding drops the first three plain bytes.
        if (nol::DecodeKeyText(decoded.data(), material) != int32_t(p.plain.size() - 3) ||
            std::strcmp(decoded.data(), p.plain.c_str() + 3) != 0) {
            Fail("key text " + std::string(p.name) + " does not decode");
        }
        target.WriteWithVariants("encoded-" + std::string(p.name), FromText(text), text.size() - 3);
    }
    target.Write("prefix-only", FromText(nol::kKeyTextPrefix));
    target.Write("no-prefix", FromText("0102ABCDEF"));
}

// ---- fuzz_split_joined_file: joined files made by the join itself ---------------------------

nol::String LibraryPath(const fs::path &path) {
    // u8string() gives UTF-8 whatever the platform's narrow encoding is, so names beyond ASCII
    // survive the conversion to UTF-16.
    const std::u8string utf8 = path.u8string();
    nol::String out =
        Text16(std::string_view(reinterpret_cast<const char *>(utf8.data()), utf8.size()));
    for (auto &c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

// Drops the library's messages. It returns 0 because 1 can cancel a build.
int32_t Quiet(uint32_t, int32_t, const char *, void *) {
    return 0;
}

// Tells a file that can't be opened (nullopt) from an empty one (an empty Bytes).
std::optional<Bytes> ReadWhole(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SplitSeeds(const Target &target, const fs::path &scratch) {
    struct File {
        const char *name;  // UTF-8, without the working prefix
        Bytes content;
    };
    const std::vector<Plain> plains = PlainContents();
    const struct {
        const char *name;
        std::vector<File> files;
    } sets[] = {
        {"no-records", {}},
        {"one-empty-record", {{"empty.ptn", {}}}},
        {"two-records", {{"a.ptn", plains[1].bytes}, {"b.ptn", plains[2].bytes}}},
        {"three-records",
         {{"rules.ptn", plains[2].bytes},
          {"binary.ptn", plains[3].bytes},
          {"\xC3\xA9t\xC3\xA9.ptn", plains[0].bytes}}},
    };
    for (const auto &set : sets) {
        // A folder per set keeps equal names apart: joined.ptn and split occur in each of them.
        const fs::path folder = scratch / set.name;
        fs::create_directories(folder);
        nol::PatternSession session(&Quiet, nullptr, nullptr, LibraryPath(scratch).c_str(), true,
                                    true);
        nol::OwningDList list;
        for (const File &file : set.files) {
            const fs::path path = folder / Utf8Path(std::string("~ro_") + file.name);
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the join reads it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(file.content.data()),
                       static_cast<std::streamsize>(file.content.size()));
            // The converted path is a temporary that dies with this statement, so the list gets a
            // copy of its own.
            list.Push(nol::DuplicateText(LibraryPath(path).c_str()));
        }
        const fs::path joined = folder / "joined.ptn";
        if (!session.JoinPatternFiles(list, LibraryPath(joined).c_str(), true, true)) {
            Fail(std::string("cannot join ") + set.name);
            continue;
        }
        const std::optional<Bytes> bytes = ReadWhole(joined);
        if (!bytes) {
            Fail(std::string("cannot read the join of ") + set.name);
            continue;
        }
        const fs::path out = folder / "split";
        fs::create_directory(out);
        nol::OwningDList split;
        // The folder is passed with its closing backslash, as the target does. The check compares
        // the number of files, not their names or contents.
        if (!session.SplitJoinedFile(LibraryPath(joined).c_str(),
                                     (LibraryPath(out) + NolChar('\\')).c_str(), split) ||
            split.Count() != static_cast<int32_t>(set.files.size())) {
            Fail(std::string("the join of ") + set.name + " does not split");
        }
        // Flip the low byte of the first record's name length (or of the count).
        target.WriteWithVariants(set.name, *bytes, bytes->size() > 8 ? 8 : 0);
    }
    // A record whose name leaves the folder, and one that repeats an earlier name.
    const auto record = [](int32_t index, std::string_view name, std::string_view data) {
        // Index, name length, name, data length, data, with the numbers as 32-bit little endian:
        // record(0, "a.ptn", "one") is 4 + 4 + 5 + 4 + 3 = 20 bytes.
        Bytes out;
        const auto int32 = [&out](uint32_t v) {
            for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
        };
        int32(static_cast<uint32_t>(index));
        int32(static_cast<uint32_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        int32(static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        return out;
    };
    const auto joinedOf = [](std::vector<Bytes> records) {
        // The count is written as a single byte followed by three zeros, which holds for up to 255
        // records.
        Bytes out = {static_cast<uint8_t>(records.size()), 0, 0, 0};
        for (const Bytes &r : records) out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    target.Write("name-with-separator", joinedOf({record(0, "..\\up.ptn", "data")}));
    // The two names are equal only if letter case is ignored.
    target.Write("repeated-name", joinedOf({record(0, "a.ptn", "one"), record(1, "A.PTN", "two")}));
    target.Write("index-out-of-order",
                 joinedOf({record(1, "a.ptn", "one"), record(0, "b.ptn", "two")}));
}

// ---- fuzz_engine_command_line: UTF-16 little-endian command lines ---------------------------

void CommandLineSeeds(const Target &target) {
    const struct {
        const char *name;
        const char *utf8;
        // The verdict expected from ParseCommandLine. A mismatch either way counts as a failure,
        // so a change to the accepted syntax shows up here.
        bool valid;
    } lines[] = {
        // The two lines the pattern library writes.
        {"listing", " -NoPathSearch -NOALLOWSPLIT -j -i \"C:\\nol\\tmp\\update.dif\"", true},
        {"apply", " -NoPathSearch -NOALLOWSPLIT \"C:\\nol\\tmp\" \"C:\\nol\\tmp\\update.dif\"",
         true},
        {"apply-blanks", " -NoPathSearch -NOALLOWSPLIT \"\\my work\\dir\" \"\\my p\\new p.dif\"",
         true},
        {"apply-unicode",
         " -NoPathSearch -NOALLOWSPLIT \"C:\\\xC3\xA9t\xC3\xA9\" \"\xE6\x96\x87.dif\"", true},
        {"listing-short", "-j -i \"a\"", true},
        {"listing-any-case", "\t-nopathsearch\t-NoAllowSplit -I -J  \"a b\"  ", true},
        {"apply-bare", "\"a\" \"b\"", true},
        // Near misses.
        {"unknown-option", "-NoPathSearch -x \"a\" \"b\"", false},
        {"repeated-option", "-j -j -i \"a\"", false},
        {"missing-quote", "-NoPathSearch \"a\" \"b", false},
        {"option-after-path", "\"a\" -j \"b\"", false},
        {"three-paths", "\"a\" \"b\" \"c\"", false},
        {"empty-path", "\"\" \"b\"", false},
        {"glued-paths", "\"a\"\"b\"", false},
    };
    for (const auto &line : lines) {
        nol::diff::ApplyCommand command;
        if (nol::diff::ParseCommandLine(Text16(line.utf8).c_str(), &command) != line.valid) {
            Fail(std::string("command line ") + line.name + (line.valid ? " refused" : " taken"));
        }
        Bytes bytes;
        for (const NolChar unit : Text16(line.utf8)) {
            // Low byte first, the order in which the target pairs the bytes again: U+6587 is
            // written as 87 65.
            bytes.push_back(static_cast<uint8_t>(unit));
            bytes.push_back(static_cast<uint8_t>(unit >> 8));
        }
        target.Write(line.name, bytes);
    }
    // A line cut inside a unit, and one that carries a NUL before a second path.
    Bytes odd = {'"', 0, 'a', 0, '"', 0, ' ', 0, '"', 0, 'b', 0, '"'};
    // 13 bytes make six whole units. The target ignores the last byte and sees "a" "b without its
    // closing quote.
    target.Write("odd-length", odd);
    Bytes nul = {'"', 0, 'a', 0, '"', 0, 0, 0, ' ', 0, '"', 0, 'b', 0, '"', 0};
    // The terminated form stops at the NUL and sees just the path "a"; the counted form gets all
    // eight units.
    target.Write("inner-nul", nul);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nol_fuzz_make_seeds FOLDER\n");
        return 2;
    }
    const fs::path root = argv[1];
    std::error_code ec;
    // False both for an existing folder and for a failure, so nothing is written into a folder
    // that was there before. The parent folder has to exist.
    if (!fs::create_directory(root, ec)) {
        std::fprintf(stderr, "make_seeds: cannot create %s (it must not exist)\n", argv[1]);
        return 2;
    }
    // Holds SplitSeeds' working files and is removed before the end, leaving just the target
    // folders under root.
    const fs::path scratch = root / ".scratch";
    fs::create_directory(scratch);
    // The folder names are those of the fuzz targets; a renamed target needs its new name here
    // too.
    ContainerSeeds(Target(root, "fuzz_container"));
    DeltaSeeds(Target(root, "fuzz_delta_decode"));
    DifferenceSeeds(Target(root, "fuzz_difference_file"));
    KeyTextSeeds(Target(root, "fuzz_key_text"));
    SplitSeeds(Target(root, "fuzz_split_joined_file"), scratch);
    CommandLineSeeds(Target(root, "fuzz_engine_command_line"));
    fs::remove_all(scratch, ec);
    return failed ? 1 : 0;
}
