// Renumbering of WebAssembly references. Code in a WebAssembly module names functions, globals
// and types by index, and static data by address (an i32.const, the offset of a load or store),
// all as LEB128 numbers. When a release adds a function, every call to a function after it
// names an index one higher; when static data grows, the addresses after it move. Most of the
// code is unchanged, but each such operand would be a difference to carry. A release moves
// indices and addresses by the same amount over long ranges, so a few steps per kind of operand
// describe where each old value went: the old data with its operands renumbered by them (which
// the decoder makes from the old data and the steps alone) is far nearer to the new.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/checked_reader.h"

namespace nol::delta {

// The operands that are renumbered, each kind with its own steps.
enum WasmKind : unsigned {
    kWasmFunction,  // call, return_call, ref.func
    kWasmGlobal,    // global.get, global.set
    kWasmType,      // call_indirect, return_call_indirect, call_ref, return_call_ref
    kWasmI32,       // i32.const (signed)
    kWasmI64,       // i64.const (signed)
    kWasmOffset,    // the offset of a memory access
    kWasmLocal,     // local.get, local.set, local.tee: per function, not by steps
    kWasmData,      // words of the data segments that point into them, by steps of their own
    kWasmKinds
};
inline constexpr uint32_t kAllWasmKinds = (uint32_t{1} << kWasmKinds) - 1;
// The kinds renumbered by steps.
inline constexpr unsigned kWasmStepKinds = kWasmLocal;

// From each step's value on (up to the next step), old values move by the step's shift; values
// below the first step stay.
struct WasmStep {
    int64_t from = 0;
    int64_t shift = 0;
    bool operator==(const WasmStep &) const = default;
};

// The locals of one function numbered anew: an optimiser orders a function's locals by how
// often they are used, so a small change to a function renumbers many of them.
struct WasmLocalMoves {
    uint32_t body = 0;  // which function body of the code section, from 0
    std::vector<std::pair<uint32_t, uint32_t>> moves;  // (old index, new index), old increasing
    bool operator==(const WasmLocalMoves &) const = default;
};

struct WasmModel {
    uint32_t kinds = 0;  // one bit per WasmKind; a kind is renumbered only when its bit is set
    std::array<std::vector<WasmStep>, kWasmStepKinds> steps;
    std::vector<WasmLocalMoves> locals;  // by body, increasing
    // Pointers stored in the data segments: little-endian words of `dataWord` bytes (4 or 8) at
    // addresses that are multiples of it, whose values lie among the segments' addresses.
    unsigned dataWord = 4;
    std::vector<WasmStep> dataSteps;
};

// Whether `data` starts as a WebAssembly module (the magic number and version 1).
bool LooksLikeWasm(std::span<const uint8_t> data);

// The steps that renumber the old module's operands towards the new one's, found from the
// functions whose code is the same in both but for these operands; kinds 0 when the inputs are
// not both modules or renumbering does not pay.
WasmModel ChooseWasmModel(std::span<const uint8_t> oldData, std::span<const uint8_t> newData);

// The model as the payload stores it, and back; reading checks every count and value.
void AppendWasmModel(const WasmModel &model, std::vector<uint8_t> *out);
bool ReadWasmModel(CheckedReader *reader, WasmModel *model);

// The old module with the operands of the model's kinds renumbered, each in as many bytes as
// before where the new value fits them (else in its shortest form, the size of its function
// body and of the code section written again), and the data pointers of the model renumbered
// in place. Only the code and data sections change. False when `old`
// is not a module whose sections fit it, or the result would exceed its size by more than a
// quarter.
bool RenumberWasm(std::span<const uint8_t> oldData, const WasmModel &model,
                  std::vector<uint8_t> *out);

}  // namespace nol::delta
