// Renumbering of WebAssembly operands: what RenumberWasm does with a model, exactly; that the
// encoder finds the steps of a release that added functions and grew its data, and that the
// decoder refuses a hostile model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/checked_reader.h"
#include "diffengine/core/delta.h"
#include "diffengine/core/wasm_model.h"

namespace nol::delta {
namespace {

using Bytes = std::vector<uint8_t>;

// The payload tag of a payload over the renumbered old module.
constexpr uint8_t kTagRenumbered = 4;

// Writes v as unsigned LEB128, seven bits a byte with the lowest first. A non-zero pad is the
// least number of bytes: with v = 3 and pad = 5 it writes 83 80 80 80 00, where the continuation
// bit stays set until the fifth byte. The loop tests at its end, so 0 still takes one byte.
void Leb(Bytes *out, uint64_t v, size_t pad = 0) {
    size_t n = 0;
    do {
        const uint8_t low = v & 0x7F;
        v >>= 7;
        ++n;
        out->push_back(v != 0 || n < pad ? low | 0x80 : low);
    } while (v != 0 || n < pad);
}

// Signed LEB128 ends once the remaining value is only the sign extension of bit 6 of the last
// byte. So 64 takes two bytes, C0 00, because 40 alone would read back as -64, while -1 is the
// single byte 7F. This relies on the right shift of a negative value keeping its sign.
void SignedLeb(Bytes *out, int64_t v) {
    for (;;) {
        const uint8_t low = v & 0x7F;
        v >>= 7;
        if ((v == 0 && (low & 0x40) == 0) || (v == -1 && (low & 0x40) != 0)) {
            out->push_back(low);
            return;
        }
        out->push_back(low | 0x80);
    }
}

// The length in front is that of the finished content, so callers build a section's bytes
// completely before passing them here.
void Section(Bytes *module, uint8_t id, const Bytes &content) {
    module->push_back(id);
    Leb(module, content.size());
    module->insert(module->end(), content.begin(), content.end());
}

// A module: a type section, the code section with these bodies (each: its locals and code), and
// a data section.
// ... with its data at `address`.
Bytes Module(const std::vector<Bytes> &bodies, const Bytes &data = {1, 2, 3},
             uint32_t address = 0) {
    // The eight bytes are the WebAssembly magic and version 1. Sections 1, 10 and 11 follow in
    // ascending order, as the format requires, and the data section comes last, so tests can reach
    // the data by counting back from the module's end.
    Bytes module = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
    Section(&module, 1, {0x01, 0x60, 0x00, 0x00});
    Bytes code;
    Leb(&code, bodies.size());
    for (const Bytes &b : bodies) {
        Leb(&code, b.size());
        code.insert(code.end(), b.begin(), b.end());
    }
    Section(&module, 10, code);
    // One active segment for memory 0, whose offset expression is an i32.const (41) closed by an
    // end (0B). The address is a signed LEB, so 1024 becomes 80 08.
    Bytes segment = {0x01, 0x00, 0x41};
    SignedLeb(&segment, address);
    segment.push_back(0x0B);
    Leb(&segment, data.size());
    segment.insert(segment.end(), data.begin(), data.end());
    Section(&module, 11, segment);
    return module;
}

// Wraps bare instructions as a function body: a count of zero local groups in front and the
// closing end after. The body's own length is not included, since Module writes it.
Bytes Body(const Bytes &code) {
    Bytes b = {0x00};  // no locals
    b.insert(b.end(), code.begin(), code.end());
    b.push_back(0x0B);
    return b;
}

// Builds a model and keeps its kind bits in line with its contents: each listed kind gets its bit
// and its steps. Moves of locals are held apart, per body, so their bit is set only when some are
// given.
WasmModel ModelOf(std::initializer_list<std::pair<WasmKind, std::vector<WasmStep>>> kinds,
                  std::vector<WasmLocalMoves> locals = {}) {
    WasmModel m;
    for (const auto &[kind, steps] : kinds) {
        m.kinds |= uint32_t{1} << kind;
        m.steps[kind] = steps;
    }
    if (!locals.empty()) m.kinds |= uint32_t{1} << kWasmLocal;
    m.locals = std::move(locals);
    return m;
}

// A step is a first value and a shift, and holds until the next step begins. With {4, 2}, {6, 0},
// the value 3 stays, 4 becomes 6, 5 becomes 7 and 6 stays 6.
TEST(WasmModel, RenumbersEachKindOfOperandAsTheStepsSay) {
    const Bytes padded3 = {0x10, 0x83, 0x80, 0x80, 0x80, 0x00};  // call 3, in 5 bytes
    struct Case {
        const char *name;
        WasmModel model;
        Bytes code, expect;
    };
    // For signed kinds the steps compare signed values: under {-10, 5}, 7D is -3 and becomes 2,
    // and 76 is -10 and becomes -5, written 7B. The pairs for locals work differently, because
    // their second number is the new index and not a shift: {0, 1}, {1, 0} swaps two locals, and
    // {3, 200} turns 3 into C8 01.
    const Case cases[] = {
        {"calls move, a value of 127 grows a byte, a padded one keeps its 5",
         ModelOf({{kWasmFunction, {{0, 1}}}}),
         {0x10, 0x05, 0x10, 0x7F, 0x10, 0x83, 0x80, 0x80, 0x80, 0x00},
         {0x10, 0x06, 0x10, 0x80, 0x01, 0x10, 0x84, 0x80, 0x80, 0x80, 0x00}},
        {"below the first step and from a later one",
         ModelOf({{kWasmFunction, {{4, 2}, {6, 0}}}}),
         {0x10, 0x03, 0x10, 0x04, 0x10, 0x05, 0x10, 0x06},
         {0x10, 0x03, 0x10, 0x06, 0x10, 0x07, 0x10, 0x06}},
        {"ref.func and return_call are functions too",
         ModelOf({{kWasmFunction, {{0, 1}}}}),
         {0xD2, 0x01, 0x12, 0x02},
         {0xD2, 0x02, 0x12, 0x03}},
        {"signed constants, across zero",
         ModelOf({{kWasmI32, {{-10, 5}}}, {kWasmI64, {{0, -3}}}}),
         {0x41, 0x7D, 0x42, 0x01, 0x41, 0x76},
         {0x41, 0x02, 0x42, 0x7E, 0x41, 0x7B}},
        {"memory offsets, of SIMD and atomic accesses too",
         ModelOf({{kWasmOffset, {{100, 1000}}}}),
         {0x28, 0x02, 0xC8, 0x01, 0xFD, 0x00, 0x04, 0x64, 0xFE, 0x10, 0x02, 0x05},
         {0x28, 0x02, 0xB0, 0x09, 0xFD, 0x00, 0x04, 0xCC, 0x08, 0xFE, 0x10, 0x02, 0x05}},
        {"globals and types",
         ModelOf({{kWasmGlobal, {{1, 1}}}, {kWasmType, {{2, 3}}}}),
         {0x23, 0x01, 0x24, 0x00, 0x11, 0x02, 0x00},
         {0x23, 0x02, 0x24, 0x00, 0x11, 0x05, 0x00}},
        // The test's module holds the body between two others (bodies 0 and 2), which use
        // local 0 too; body 5 is none of its.
        {"the locals of the body the model names",
         ModelOf({}, {{1, {{0, 1}, {1, 0}, {3, 200}}}, {5, {{2, 9}}}}),
         {0x20, 0x00, 0x21, 0x01, 0x22, 0x02, 0x20, 0x03},
         {0x20, 0x01, 0x21, 0x00, 0x22, 0x02, 0x20, 0xC8, 0x01}},
        {"a kind the model leaves out stays",
         ModelOf({{kWasmI32, {{0, 1}}}}),
         {0x10, 0x05, 0x23, 0x01},
         {0x10, 0x05, 0x23, 0x01}},
        {"a value moved out of its kind's range stays",
         ModelOf({{kWasmFunction, {{0, int64_t{1} << 32}}}, {kWasmI32, {{0, INT32_MAX}}}}),
         {0x10, 0x05, 0x41, 0x01},
         {0x10, 0x05, 0x41, 0x01}},
        {"the most negative shift wraps and stays in range",
         ModelOf({{kWasmI64, {{INT64_MIN, INT64_MIN}}}}),
         {0x42, 0x00},
         {0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
        {"locals of no model, labels, tables and other immediates stay",
         ModelOf({{kWasmFunction, {{0, 1}}}}),
         {0x20, 0x05, 0x0C, 0x05, 0x0E, 0x02, 0x05, 0x05, 0x05, 0x43, 0x10, 0x10, 0x10, 0x10, 0x10,
          0x05},
         {0x20, 0x05, 0x0C, 0x05, 0x0E, 0x02, 0x05, 0x05, 0x05, 0x43, 0x10, 0x10, 0x10, 0x10, 0x10,
          0x06}},
        {"after an instruction it does not know, the rest of the body stays",
         ModelOf({{kWasmFunction, {{0, 1}}}}),
         {0x10, 0x05, 0xFB, 0x00, 0x10, 0x05},
         {0x10, 0x06, 0xFB, 0x00, 0x10, 0x05}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The body comes between two others; the later one follows its new size.
        const Bytes nop = Body({0x20, 0x00});
        Bytes out;
        ASSERT_TRUE(RenumberWasm(Module({nop, Body(c.code), nop}), c.model, &out));
        // Building the expected module anew puts the body length and the section size under test
        // as well. In the first case the code grows from 10 to 11 bytes, so the length in front of
        // its body must go from 12 to 13, and the body after it must still be found whole.
        EXPECT_EQ(out, Module({nop, Body(c.expect), nop}));
    }
}

TEST(WasmModel, RenumberRefusesWhatIsNoModuleOrGrowsTooMuch) {
    const Bytes module = Module({Body({0x10, 0x05})});
    Bytes cutSection = module;
    cutSection.resize(cutSection.size() - 1);  // the data section runs past the end
    Bytes noCode = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
    Section(&noCode, 1, {0x01, 0x60, 0x00, 0x00});
    // These 200 calls take 400 bytes. Moving function 1 by UINT32_MAX - 1 gives UINT32_MAX, which
    // is still a valid index but needs five bytes, so the calls would take 1200. The refusal is
    // thus about growth and not about the range of the value.
    Bytes manyCalls;
    for (int k = 0; k < 200; ++k) manyCalls.insert(manyCalls.end(), {0x10, 0x01});
    const Bytes growing = Module({Body(manyCalls)});
    const WasmModel call = ModelOf({{kWasmFunction, {{0, 1}}}});
    const WasmModel huge = ModelOf({{kWasmFunction, {{0, UINT32_MAX - 1}}}});
    struct Case {
        const char *name;
        Bytes oldData;
        WasmModel model;
        bool ok;
    };
    const Case cases[] = {
        {"a module", module, call, true},
        {"not a module", Bytes{'t', 'e', 'x', 't', 0, 0, 0, 0, 0}, call, false},
        {"a section past the end", cutSection, call, false},
        {"no code section", noCode, call, false},
        {"every one-byte call made five bytes long", growing, huge, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(RenumberWasm(c.oldData, c.model, &out), c.ok);
    }
}

TEST(WasmModel, RenumbersThePointersInTheData) {
    // Lays the values out as little-endian 32-bit words, the byte order of WebAssembly memory.
    auto words = [](std::initializer_list<uint32_t> values) {
        Bytes b;
        for (uint32_t v : values) {
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
        return b;
    };
    WasmModel model;
    model.kinds = 1u << kWasmData;
    // The data is tested with its own steps, separate from those of the code's operands. The word
    // size is left at its default here, and the first two modules are read as four-byte words.
    model.dataSteps = {{1030, 16}, {1100, -4}};
    const Bytes nop = Body({0x01});
    // The segment spans addresses 1024..1055: a word points into it when its value does; below
    // the first step a value stays.
    const Bytes data = words({1030, 5, 0xFFFFFFFF, 1047, 1024, 1029, 1040, 1056});
    Bytes out;
    ASSERT_TRUE(RenumberWasm(Module({nop}, data, 1024), model, &out));
    // Whether a word is a pointer is decided by its old value: 1040 lies in the segment and
    // becomes 1056, while the word that already held 1056 is just past the end and stays. A moved
    // value may leave the old span, as 1047 does on becoming 1063. The step at 1100 is out of
    // reach of this segment.
    EXPECT_EQ(out, Module({nop}, words({1046, 5, 0xFFFFFFFF, 1063, 1024, 1029, 1056, 1056}), 1024));
    // At an address that is no multiple of 4, the words start two bytes into the segment
    // (which spans 1022..1031).
    Bytes shifted = {0xAA, 0xBB};
    // 1031 is the segment's last address, so this also checks that the upper bound is inclusive
    // there.
    const Bytes tail = words({1030, 1031});
    shifted.insert(shifted.end(), tail.begin(), tail.end());
    Bytes expect = {0xAA, 0xBB};
    const Bytes moved = words({1046, 1047});
    expect.insert(expect.end(), moved.begin(), moved.end());
    ASSERT_TRUE(RenumberWasm(Module({nop}, shifted, 1022), model, &out));
    EXPECT_EQ(out, Module({nop}, expect, 1022));
    // Eight-byte words (spanning 1024..1039): the second is far above.
    model.dataWord = 8;
    // Both words have 1032 in their low half, but the second also has a 1 in its upper half. Read
    // as four-byte words, both would move; read as eight-byte words, only the first does, to 1048
    // (18 04).
    const Bytes wide = {0x08, 0x04, 0, 0, 0, 0, 0, 0, 0x08, 0x04, 0, 0, 1, 0, 0, 0};
    const Bytes wideMoved = {0x18, 0x04, 0, 0, 0, 0, 0, 0, 0x08, 0x04, 0, 0, 1, 0, 0, 0};
    ASSERT_TRUE(RenumberWasm(Module({nop}, wide, 1024), model, &out));
    EXPECT_EQ(out, Module({nop}, wideMoved, 1024));
}

// A generated WebAssembly program: functions that call others, load static data by address
// (in an i32.const and in a load's offset), read a global and their locals. The new release
// adds `added` functions at a few places (moving the index of every function after them) and
// grows one item of the data by 40 bytes (moving the address of every item after it); a few
// functions change a little. With `padded`, calls name their function in 5 bytes, as some
// compilers write them.
Bytes Program(bool newRelease, bool padded, uint32_t seed) {
    constexpr size_t kFunctions = 700, kItems = 400, kBase = 1024, kItem = 16;
    std::mt19937 rng(seed);
    const std::vector<size_t> insertedAt = {10, 300, 500};
    // Each new function goes in front of the old one with that number, so old function 9 keeps its
    // index, 10 becomes 11, 300 becomes 302 and 500 becomes 503. The loop that fills the bodies
    // must insert at the same places, or calls would name the wrong functions.
    auto indexOf = [&](size_t f) {
        size_t before = 0;
        for (size_t at : insertedAt) before += newRelease && at <= f;
        return f + before;
    };
    // Has to agree with the 40 bytes inserted after item 99 below: item 99 stays at 2608, and item
    // 100 moves from 2624 to 2664.
    auto addressOf = [&](size_t item) {
        return kBase + item * kItem + (newRelease && item >= 100 ? 40 : 0);
    };
    // Neither `changed` nor the release alters how many numbers are drawn from r. The same seed
    // therefore gives the same instructions in both releases, and only operands, swapped locals
    // and the added tail differ.
    auto code = [&](std::mt19937 &r, bool changed) {
        Bytes b = {0x01, 0x02, 0x7F};  // two i32 locals
        const size_t parts = 6 + r() % 20;
        for (size_t k = 0; k < parts; ++k) {
            switch (r() % 5) {
                case 0:
                    b.push_back(0x10);
                    Leb(&b, indexOf(r() % kFunctions), padded ? 5 : 0);
                    break;
                case 1:
                    b.push_back(0x41);
                    SignedLeb(&b, static_cast<int64_t>(addressOf(r() % kItems)));
                    b.insert(b.end(), {0x28, 0x02, 0x04, 0x1A});  // i32.load offset=4; drop
                    break;
                case 2:
                    // Here the address is the load's offset and the base is a constant 0, so it
                    // moves as a memory offset and not as an i32 constant.
                    b.insert(b.end(), {0x41, 0x00, 0x28, 0x02});
                    Leb(&b, addressOf(r() % kItems));
                    b.push_back(0x1A);
                    break;
                case 3: {
                    // A changed function has its locals numbered the other way round.
                    const auto get = static_cast<uint8_t>(r() % 2 ^ changed);
                    // The remainder is taken before the exclusive or, so `changed` turns local 0
                    // into 1 and 1 into 0.
                    const auto set = static_cast<uint8_t>(r() % 2 ^ changed);
                    b.insert(b.end(), {0x23, 0x00, 0x20, get, 0x6A, 0x21, set});
                    break;
                }
                default:
                    // Constants from -50 to 49 are equal in both releases. They lie below every
                    // data address, so good steps for i32 constants must leave them alone.
                    b.push_back(0x41);
                    SignedLeb(&b, static_cast<int64_t>(r() % 100) - 50);
                    b.push_back(0x1A);
            }
        }
        // An added constant and drop make a changed body longer by three bytes, so it differs in
        // more than its operands.
        if (changed) b.insert(b.end(), {0x41, 0x07, 0x1A});
        b.push_back(0x0B);
        return b;
    };
    std::vector<Bytes> bodies;
    for (size_t f = 0; f < kFunctions; ++f) {
        if (newRelease && std::find(insertedAt.begin(), insertedAt.end(), f) != insertedAt.end()) {
            // An added function has a seed of its own, apart from the sequence used for the old
            // functions.
            std::mt19937 fresh(seed * 31 + static_cast<uint32_t>(f));
            bodies.push_back(code(fresh, false));
        }
        // Seeding by the old number f, not by the position in the new module, is what lets an old
        // function come out alike in both releases.
        std::mt19937 own(seed + static_cast<uint32_t>(f) * 7919);
        bodies.push_back(code(own, newRelease && f % 7 == 5));
    }
    // Each item of the data starts with a pointer to another item; 40 bytes more after item 99.
    Bytes data;
    // Each item is seeded by its number too, so its 12 bytes after the pointer are the same in
    // both releases and only the pointer's value can move.
    for (size_t item = 0; item < kItems; ++item) {
        std::mt19937 own(seed + static_cast<uint32_t>(item));
        const auto to = static_cast<uint32_t>(addressOf(own() % kItems));
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(to >> (8 * k)));
        for (size_t k = 4; k < kItem; ++k) data.push_back(static_cast<uint8_t>(own()));
        // 40 is a multiple of 4, so the pointers after the inserted bytes still lie on four-byte
        // boundaries, where RenumberWasm looks for them.
        if (newRelease && item == 99) data.insert(data.end(), 40, 0x11);
    }
    (void)rng;
    return Module(bodies, data, kBase);
}

// Encodes, checks that decoding gives the new data back, and returns the payload. Option 0 has the
// thorough matcher and the strong entropy coding both on; bit 0 turns off the first and bit 1 the
// second, so 3 has neither. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value; callers test for an empty payload themselves.
Bytes Encoded(const Bytes &oldData, const Bytes &newData, unsigned option) {
    EncodeOptions options;
    options.thoroughMatcher = (option & 1) == 0;
    options.strongEntropy = (option & 2) == 0;
    Bytes payload;
    EXPECT_EQ(Encode(oldData, newData, options, {}, &payload), Status::kOk);
    Bytes out(newData.size());
    EXPECT_EQ(Decode(oldData, payload, out), Status::kOk);
    EXPECT_TRUE(out == newData);
    return payload;
}

TEST(WasmModel, EncoderRenumbersAReleaseThatAddedFunctionsAndData) {
    for (bool padded : {false, true}) {
        SCOPED_TRACE(padded ? "padded calls" : "shortest calls");
        const Bytes oldData = Program(false, padded, 5), newData = Program(true, padded, 5);
        // The model is checked directly before any payload, so a kind that was not found shows up
        // by name and not just as a larger size.
        const WasmModel model = ChooseWasmModel(oldData, newData);
        EXPECT_EQ(model.kinds & (1u << kWasmFunction), 1u << kWasmFunction);
        EXPECT_NE(model.kinds & (1u << kWasmI32), 0u);
        EXPECT_NE(model.kinds & (1u << kWasmOffset), 0u);
        EXPECT_NE(model.kinds & (1u << kWasmLocal), 0u);
        EXPECT_NE(model.kinds & (1u << kWasmData), 0u);
        // The same bytes, but not a module: the plain methods.
        Bytes notOld = oldData, notNew = newData;
        // Breaking the magic in both versions leaves the rest of the bytes as they were, which
        // makes this size a fair measure of what renumbering saves.
        notOld[1] = notNew[1] = 'b';
        const size_t plain = Encoded(notOld, notNew, 0).size();
        std::vector<size_t> sizes;
        for (unsigned option = 0; option < 4; ++option) {
            SCOPED_TRACE(option);
            const Bytes payload = Encoded(oldData, newData, option);
            ASSERT_FALSE(payload.empty());
            EXPECT_EQ(payload[0], kTagRenumbered);
            sizes.push_back(payload.size());
        }
        // With everything on, option 0 must be no larger than the other three, and below it must
        // take less than half of the plain size.
        EXPECT_EQ(sizes[0], *std::min_element(sizes.begin(), sizes.end()));
        EXPECT_LT(sizes[0] * 2, plain) << sizes[0] << " vs " << plain;
    }
}

TEST(WasmModel, NothingToRenumberKeepsThePlainMethods) {
    const Bytes program = Program(false, false, 9);
    Bytes edited = program;
    // The data section ends the module and its last item is 16 bytes with the pointer first, so
    // the tenth byte from the end is filler: no pointer and no operand changes.
    edited[edited.size() - 10] ^= 0x55;  // in the data
    std::string text;
    for (int k = 0; k < 5000; ++k) text += "rule " + std::to_string(k) + "\n";
    const Bytes textData(text.begin(), text.end());
    struct Case {
        const char *name;
        Bytes oldData, newData;
    };
    const Case cases[] = {
        {"the same module", program, program},
        {"only the data changed", program, edited},
        {"text", textData, Bytes(textData.rbegin(), textData.rend())},
        {"a module into text", program, textData},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A model without kinds means that there is nothing to renumber, and the payload's tag
        // then has to show that the encoder took another method.
        EXPECT_EQ(ChooseWasmModel(c.oldData, c.newData).kinds, 0u);
        const Bytes payload = Encoded(c.oldData, c.newData, 0);
        ASSERT_FALSE(payload.empty());
        EXPECT_NE(payload[0], kTagRenumbered);
    }
}

TEST(WasmModel, ModelRoundTripsAtTheLimitsOfItsValues) {
    // The i64 steps start at both ends of the signed range, so the distance between them is 2^64 -
    // 1, which fits only in an unsigned 64-bit number. The locals likewise use the first and the
    // last 32-bit function number.
    WasmModel model = ModelOf({{kWasmFunction, {{0, 1}, {5, -1}}},
                               {kWasmI64, {{INT64_MIN, INT64_MAX}, {INT64_MAX, INT64_MIN}}}},
                              {{0, {{0, UINT32_MAX}, {UINT32_MAX, 0}}}, {UINT32_MAX, {{7, 7}}}});
    // ModelOf does not cover the data, so its kind bit, word size and steps are set by hand and
    // have to agree.
    model.kinds |= 1u << kWasmData;
    model.dataWord = 8;
    model.dataSteps = {{-1, INT64_MIN}, {INT64_MAX, 1}};
    Bytes bytes;
    AppendWasmModel(model, &bytes);
    CheckedReader reader(bytes);
    WasmModel back;
    ASSERT_TRUE(ReadWasmModel(&reader, &back));
    // The model is followed directly by the inner payload, so reading must stop exactly at the
    // model's last byte.
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(back.kinds, model.kinds);
    for (unsigned k = 0; k < kWasmStepKinds; ++k) EXPECT_EQ(back.steps[k], model.steps[k]) << k;
    EXPECT_EQ(back.locals, model.locals);
    EXPECT_EQ(back.dataWord, 8u);
    EXPECT_EQ(back.dataSteps, model.dataSteps);
}

TEST(WasmModel, DecoderRefusesAHostileModel) {
    const Bytes oldData = Program(false, false, 3), newData = Program(true, false, 3);
    // Option 3 turns off the thorough matcher and the strong entropy coding.
    const Bytes good = Encoded(oldData, newData, 3);
    ASSERT_EQ(good[0], kTagRenumbered);
    const Bytes body(good.begin() + 1, good.end());
    CheckedReader reader(body);
    WasmModel model;
    ASSERT_TRUE(ReadWasmModel(&reader, &model));
    // After the model has been read, what remains is the payload over the renumbered module.
    // Counting back from the end finds it without knowing the model's length, and it can then be
    // joined to other model bytes.
    const Bytes inner(good.end() - static_cast<ptrdiff_t>(reader.Remaining()), good.end());
    auto payload = [&](const Bytes &modelBytes, const Bytes &rest) {
        Bytes out{kTagRenumbered};
        out.insert(out.end(), modelBytes.begin(), modelBytes.end());
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    // The four bytes are the kinds, the number of steps, the first value and the shift. Signed
    // numbers are zigzag coded, so 2 means +1. The outer model has shift 0 and would leave the
    // module as it is, so the refusal must come from the nesting itself.
    Bytes nested = payload({1, 1, 0, 2}, inner);
    nested = payload({1, 1, 0, 0}, nested);
    Bytes textOld(oldData.size(), 'x');
    struct Case {
        const char *name;
        const Bytes &oldData;
        Bytes payload;
    };
    // Most cases put a real inner payload after the altered model, so the model is what gets
    // refused. The unknown kind is the bit just above the last one, split over two varint bytes.
    // Function numbers after the first are stored as gaps less one: FF FF FF FF 0F is 2^32 - 1,
    // and a gap of 0 then means 2^32, which is out of range.
    const Case cases[] = {
        {"no kinds", oldData, payload({0}, inner)},
        {"an unknown kind", oldData,
         payload({static_cast<uint8_t>(0x80 | (1u << kWasmKinds & 0x7F)),
                  static_cast<uint8_t>(1u << kWasmKinds >> 7), 1, 0, 0},
                 inner)},
        {"a kind without steps", oldData, payload({1, 0}, inner)},
        {"more steps than bytes", oldData, payload({1, 100, 0, 0}, inner)},
        // Steps after INT64_MAX cannot increase.
        {"steps past the largest value", oldData,
         payload({1, 2, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0},
                 inner)},
        {"the model cut short", oldData, Bytes{kTagRenumbered, 1, 1}},
        {"no payload after the model", oldData, payload({1, 1, 0, 2}, {})},
        {"a renumbered payload inside another", oldData, nested},
        {"old data that is no module", textOld, good},
        {"locals of no function", oldData, payload({1u << kWasmLocal, 0}, inner)},
        {"a function without moves", oldData, payload({1u << kWasmLocal, 1, 0, 0}, inner)},
        {"a function past 32 bits", oldData,
         payload({1u << kWasmLocal, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 0, 0}, inner)},
        {"functions past 32 bits by their gap", oldData,
         payload({1u << kWasmLocal, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 0, 0, 0, 1, 0, 0}, inner)},
        {"a local moved below 0", oldData, payload({1u << kWasmLocal, 1, 0, 1, 0, 1}, inner)},
        {"data words of 5 bytes", oldData, payload({1u << kWasmData, 5, 1, 0, 2}, inner)},
        {"data words without steps", oldData, payload({1u << kWasmData, 4, 0}, inner)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(newData.size());
        EXPECT_EQ(Decode(c.oldData, c.payload, out), Status::kCorrupt);
    }
    // Cut anywhere, the payload is refused (or, by chance, still decodes the new data).
    for (size_t len = 0; len < good.size(); len += 1 + len / 16) {
        // The cuts cover each length up to 16 and then move on by about a sixteenth of the length,
        // which keeps the number of decodes small for a long payload. The full length is not among
        // them.
        Bytes out(newData.size());
        const Status s = Decode(oldData, std::span<const uint8_t>(good.data(), len), out);
        // Success with any other output counts as a failure, so a cut payload can never pass off
        // wrong data as good.
        EXPECT_TRUE(s == Status::kCorrupt || (s == Status::kOk && out == newData)) << len;
    }
}

}  // namespace
}  // namespace nol::delta
