// NolPatchBuild when an allocation fails part-way: whichever allocation of the build fails, the
// temporary folder keeps none of the decrypted working files, and an allocation failure that
// reaches the boundary ends the call with ERR_OUT_OF_MEMORY and the boundary's lines.
//
// This executable replaces the global operator new: once armed on the calling thread it throws
// std::bad_alloc at the n-th allocation from that point (once), and every other allocation
// behaves as usual.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/temp_dir.h"
#include "support/wide.h"
#include "util/log.h"

namespace {

thread_local bool t_armed = false;
thread_local uint64_t t_countdown = 0;
thread_local bool t_fired = false;

void Arm(uint64_t n) {
    t_fired = false;
    t_countdown = n;
    t_armed = true;
}
void Disarm() {
    t_armed = false;
}

}  // namespace

void *operator new(std::size_t size) {
    if (t_armed && --t_countdown == 0) {
        t_armed = false;
        t_fired = true;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return operator new(size, std::nothrow);
}

// Every form is replaced, so that allocation and release always pair malloc with free (as a
// sanitizer's checks of matching pairs expect). GCC cannot see that the replaced operator new
// above is the one that gave the pointer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace nol {
namespace {

namespace fs = std::filesystem;
using test::LibPath;
using test::TempDir;
using test::WString;

// A host callback that allocates nothing (so that it never meets the failing allocation): the
// message part of each line goes into fixed storage. It arms the allocation failure at CMD_START,
// the point after which the build's pipeline runs, and disarms it where the pipeline hands the
// joined files to the difference engine (the engine's own allocation failures are its tests').
struct FixedLog {
    static constexpr size_t kLines = 512;
    std::array<std::array<char, 2048>, kLines> text{};
    std::array<int32_t, kLines> level{};
    size_t count = 0;
    uint64_t failAt = 0;

    static int32_t Callback(uint32_t cmd, int32_t arg, const char *line, void *userData) {
        auto *self = static_cast<FixedLog *>(userData);
        if (cmd == CMD_START) Arm(self->failAt);
        if (cmd != CMD_LOG || self->count == kLines) return 0;
        const char *message = std::strstr(line, "): ");
        message = message != nullptr ? message + 3 : line;
        if (std::strcmp(message, "Start building patch file...") == 0) Disarm();
        std::strncpy(self->text[self->count].data(), message, 2047);
        self->level[self->count] = arg;
        ++self->count;
        return 0;
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < count; ++i) out.emplace_back(text[i].data());
        return out;
    }
};

using test::Rules;

TEST(BuildOutOfMemory, EveryFailedAllocationLeavesNoWorkingFile) {
    TempDir dir;
    for (const char *d : {"old", "new", "temp"}) fs::create_directory(dir / d);
    test::WritePatternFile(dir / "old" / "a.ptn", Rules(1, 200));
    test::WritePatternFile(dir / "old" / "b.ptn", Rules(2, 200));
    test::WritePatternFile(dir / "new" / "a.ptn", Rules(3, 200));
    test::WritePatternFile(dir / "new" / "c.ptn", Rules(2, 190));
    const WString o = LibPath((dir / "old").string()), n = LibPath((dir / "new").string()),
                  d = LibPath((dir / "update.dif").string()), t = LibPath((dir / "temp").string()),
                  l = LibPath(NOL_ENGINE_DIR);
    const NolPbParams_t params{o.c_str(), n.c_str(), d.c_str(), t.c_str(),
                               l.c_str(), nullptr,   nullptr};

    int boundaryAfterWorkingFiles = 0;
    bool completed = false;
    auto log = std::make_unique<FixedLog>();
    for (uint64_t failAt = 1; failAt < 100000 && !completed; ++failAt) {
        log->count = 0;
        log->failAt = failAt;
        const int32_t code = NolPatchBuild(&params, 0, &FixedLog::Callback, log.get(), 0, 0);
        Disarm();
        const bool fired = t_fired;
        const std::vector<std::string> lines = log->Lines();

        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(dir / "temp")) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_TRUE(left.empty()) << "allocation " << failAt << " left " << left.front();
        if (!fired && failAt == 1) {
            // The replacement does not reach the library: where a shared library keeps its own
            // operator new (Windows DLLs), nothing can be injected from here.
            GTEST_SKIP() << "operator new of this executable is not used by the library";
        }
        if (!fired) {
            // The pipeline reached the engine in fewer allocations than failAt: it ran to its
            // end.
            EXPECT_EQ(code, ERR_SUCCESS);
            completed = true;
            break;
        }
        if (code == ERR_SUCCESS) continue;  // a failed allocation that was worked around
        ASSERT_FALSE(lines.empty()) << failAt;
        // Every failed build ends with the message of its code.
        ASSERT_GE(code, 0);
        ASSERT_LT(code, 13);
        EXPECT_EQ(lines.back(), ResultMessage(code)) << failAt;
        if (code != ERR_OUT_OF_MEMORY || lines.size() < 2 ||
            lines[lines.size() - 2] != "Memory allocation failed.") {
            continue;
        }
        // The allocation failure reached the boundary; count those that struck once working files
        // were being made.
        bool workingFileFormed = false;
        for (const auto &line : lines) workingFileFormed |= line.rfind("File 0[", 0) == 0;
        if (workingFileFormed) {
            ++boundaryAfterWorkingFiles;
            EXPECT_NE(std::find(lines.begin(), lines.end(), "clean temporary files"), lines.end())
                << failAt;
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(boundaryAfterWorkingFiles, 0);
}

}  // namespace
}  // namespace nol
