// The exported build and apply as the tests that drive whole updates make them: paths in the
// library's form, the engine this build made (NOL_ENGINE_DIR, defined by each such test target),
// no progress limits. For the tests linked with the static libraries (PatchApplyWith is internal).
#pragma once

#include <cstdint>
#include <filesystem>

#include "interface/apply_options.h"
#include "nolpatch/nolpatch.h"
#include "support/callback_recorder.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/wide.h"

namespace nol::test {

// NolPatchBuild of `diff` from the sets `oldSet` and `newSet`.
inline int32_t BuildUpdate(const std::filesystem::path &oldSet, const std::filesystem::path &newSet,
                           const std::filesystem::path &diff, const std::filesystem::path &temp,
                           int32_t option = 0, CallbackRecorder *rec = nullptr) {
    const WString o = LibPath(oldSet.string()), n = LibPath(newSet.string()),
                  d = LibPath(diff.string()), t = LibPath(temp.string()),
                  l = LibPath(NOL_ENGINE_DIR);
    const NolPbParams_t params{o.c_str(), n.c_str(), d.c_str(), t.c_str(),
                               l.c_str(), nullptr,   nullptr};
    return NolPatchBuild(&params, option, rec ? &CallbackRecorder::Callback : nullptr, rec, 0, 0);
}

// NolPatchApply of `diff` to the set `src` into `dst`; with `options`, the library's own
// PatchApplyWith.
inline int32_t ApplyUpdate(const std::filesystem::path &src, const std::filesystem::path &diff,
                           const std::filesystem::path &dst, const std::filesystem::path &temp,
                           CallbackRecorder *rec = nullptr, const ApplyOptions *options = nullptr) {
    const WString s = LibPath(src.string()), d = LibPath(diff.string()), o = LibPath(dst.string()),
                  t = LibPath(temp.string()), l = LibPath(NOL_ENGINE_DIR);
    const NolPaParams_t params{s.c_str(), d.c_str(), o.c_str(), t.c_str(),
                               l.c_str(), nullptr,   nullptr};
    const UserCallback callback = rec ? &CallbackRecorder::Callback : nullptr;
    if (options != nullptr) return PatchApplyWith(&params, 0, callback, rec, *options);
    return NolPatchApply(&params, 0, callback, rec, 0, 0);
}

// The update of the commit tests, into root/old and root/new: three old files, one changed, one
// kept, one dropped, one added.
inline void WriteThreeFileReleases(const std::filesystem::path &root) {
    WritePatternFile(root / "old" / "a.ptn", Rules(1, 300));
    WritePatternFile(root / "old" / "b.ptn", Rules(2, 300));
    WritePatternFile(root / "old" / "c.ptn", Rules(3, 300));
    WritePatternFile(root / "new" / "a.ptn", Rules(4, 300));
    WritePatternFile(root / "new" / "b.ptn", Rules(2, 300));
    WritePatternFile(root / "new" / "d.ptn", Rules(5, 200));
}

}  // namespace nol::test
