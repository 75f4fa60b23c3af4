// Relative references of x86-64 code inside covers. Code refers to other places by 32-bit
// displacements from the instruction: calls, jumps, branches and RIP-relative operands. When a
// release moves code and data by different amounts, most of these displacements change although
// the instructions did not, and each change is a difference the payload must carry. The covers
// already say where each part of the old data went, so the encoder and the decoder can both
// predict a displacement from where its target moved; only wrong predictions remain differences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/core/cover_builder.h"

namespace nol::delta {

// Kinds of reference, by the instruction bytes before the displacement. Each is predicted or not
// as a whole: in data, some of these patterns occur by chance, and predicting them costs.
enum ReferenceKind : unsigned {
    kRefCall,           // E8 rel32
    kRefJump,           // E9 rel32
    kRefBranch,         // 0F 80..8F rel32
    kRefLea,            // 8D, RIP-relative
    kRefLoad,           // 8B, RIP-relative
    kRefStore,          // 89, RIP-relative
    kRefImmediate,      // 80/81/83 (arithmetic with an immediate), RIP-relative
    kRefMoveImmediate,  // C6/C7, RIP-relative
    kRefArithmetic,     // the other one-byte arithmetic and move forms, RIP-relative
    kRefTwoByte,        // 0F xx with a RIP-relative operand
    kRefUnary,          // F6/F7/FE/FF/C1/D1 groups, RIP-relative
    kReferenceKinds
};
inline constexpr uint32_t kAllReferenceKinds = (uint32_t{1} << kReferenceKinds) - 1;

// Prediction works over covers at least this long (the encoder makes no shorter ones), which
// bounds the decoder's map by the new size.
inline constexpr size_t kShortestPredictedCover = 8;

struct ReferenceModel {
    uint32_t kinds = 0;       // kinds predicted, one bit per ReferenceKind; 0 for none
    int64_t beyondShift = 0;  // how far targets past the end of the old data moved (the
                              // zero-initialised data of an executable, which no cover holds)
};

// Where each old position went: the shift (new position minus old) of a cover holding it.
class ShiftMap {
  public:
    ShiftMap(size_t oldSize, int64_t beyondShift) : oldSize_(oldSize), beyondShift_(beyondShift) {}

    // Every cover is added, then the map sealed, before the first look-up.
    void Add(const Cover &cover);
    void Seal();

    // Whether `target` lies past the old data's end, but no farther than the data is long
    // (farther, it is no target but bytes that look like a reference by chance): where the
    // zero-initialised data of an executable lies. Such targets take the beyond shift.
    bool PastTheEnd(int64_t target) const {
        return target >= 0 && static_cast<uint64_t>(target) >= oldSize_ &&
               static_cast<uint64_t>(target) - oldSize_ < oldSize_;
    }

    // False when `target` lies before the old data, in no cover, or too far past its end.
    bool ShiftAt(int64_t target, int64_t *shift) const;

  private:
    struct Entry {
        uint64_t oldPos, oldEnd;
        int64_t shift;
    };
    std::vector<Entry> byOld_;      // by old position, then new
    std::vector<uint32_t> widest_;  // per entry: of it and those before, the one reaching furthest
    uint64_t oldSize_;
    int64_t beyondShift_;
};

// Whether `data` holds an x86-64 executable (the header of an ELF, PE or Mach-O file for
// x86-64 anywhere in it): the only data worth the time the choice of a model takes.
bool HoldsX86Executable(std::span<const uint8_t> data);

// The kinds that predict more displacements right than they spoil on these covers, and the
// shift of targets past the old data's end; kinds 0 when prediction does not pay.
ReferenceModel ChooseReferenceModel(std::span<const uint8_t> oldData,
                                    std::span<const uint8_t> newData,
                                    const std::vector<Cover> &covers);

// What a scan for references of some kinds looks for.
struct ReferenceTable {
    explicit ReferenceTable(uint32_t kinds);

    std::vector<uint8_t> pairs;       // per pair of first bytes: offset << 4 | kind, or 0
    std::vector<uint8_t> starts;      // first bytes that start a reference by themselves
    std::vector<uint8_t> ripOpcodes;  // first bytes that do with a RIP-relative ModRM after them
    bool anyRipOpcode = false;        // ... or, when those are many, any first byte may
};

// Predicts the displacements of one model over one set of covers.
class ReferencePredictor {
  public:
    ReferencePredictor(const ReferenceModel &model, size_t oldSize);

    // Every cover is added, then the predictor sealed, before the first prediction.
    void Add(const Cover &cover) { map_.Add(cover); }
    void Seal() { map_.Seal(); }

    // Rewrites in `dst`, which holds the cover's old bytes, every displacement of the model's
    // kinds with its prediction. Reads only the old data, so the decoder can do it before it adds
    // the differences.
    void Predict(std::span<const uint8_t> oldData, const Cover &cover, uint8_t *dst) const;

  private:
    ShiftMap map_;
    ReferenceTable table_;
};

}  // namespace nol::delta
