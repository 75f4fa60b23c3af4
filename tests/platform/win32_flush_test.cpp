// What an apply hands the disk on Windows, seen at the system calls: the test replaces the
// process's imports of FlushFileBuffers and MoveFileExW (the library is linked into it, so its
// calls go through this executable's import table) with recorders, applies an update in place,
// and checks that each staged file and the journal are flushed before the journal takes its
// name and that every rename in the set's folder is written through (MOVEFILE_WRITE_THROUGH),
// which is what makes the folder's entries durable there.
#include "platform/win32/internal.h"  // <windows.h>, its macros over our names taken back

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol {
namespace {

namespace fs = std::filesystem;

struct Call {
    std::string what;  // "flush" or "move"
    std::wstring path, to;
    DWORD flags = 0;
};

std::mutex g_mutex;
std::vector<Call> g_calls;
BOOL(WINAPI *g_flush)(HANDLE) = nullptr;
BOOL(WINAPI *g_move)(LPCWSTR, LPCWSTR, DWORD) = nullptr;

std::wstring NameOf(const std::wstring &path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

BOOL WINAPI RecordFlush(HANDLE file) {
    wchar_t path[1024] = {};
    const DWORD length = ::GetFinalPathNameByHandleW(file, path, 1024, FILE_NAME_NORMALIZED);
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back({"flush", length > 0 && length < 1024 ? path : L"?", {}, 0});
    }
    return g_flush(file);
}

BOOL WINAPI RecordMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back({"move", from ? from : L"", to ? to : L"", flags});
    }
    return g_move(from, to, flags);
}

// Points this executable's import of `name` from kernel32 at `replacement`; the original goes
// to `*original`.
template <class F>
bool ReplaceImport(const char *name, F replacement, F *original) {
    auto *base = reinterpret_cast<BYTE *>(::GetModuleHandleW(nullptr));
    const auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        if (_stricmp(reinterpret_cast<char *>(base + dll->Name), "kernel32.dll") != 0) continue;
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto *byName =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), name) != 0) continue;
            DWORD protection = 0;
            if (!::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                  &protection)) {
                return false;
            }
            *original = reinterpret_cast<F>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection,
                             &protection);
            return true;
        }
    }
    return false;
}

bool StartsWith(const std::wstring &text, const wchar_t *prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(Win32Flushes, AnApplyFlushesItsFilesAndWritesItsRenamesThrough) {
    test::TempDir dir;
    const fs::path root = dir.path();
    for (const char *d : {"old", "new", "temp"}) fs::create_directory(root / d);
    test::WritePatternFile(root / "old" / "a.ptn", test::Rules(1, 300));
    test::WritePatternFile(root / "old" / "b.ptn", test::Rules(2, 300));
    test::WritePatternFile(root / "new" / "a.ptn", test::Rules(4, 300));
    test::WritePatternFile(root / "new" / "b.ptn", test::Rules(2, 300));
    test::WritePatternFile(root / "new" / "d.ptn", test::Rules(5, 200));
    const test::WString o = test::LibPath((root / "old").string()),
                        n = test::LibPath((root / "new").string()),
                        d = test::LibPath((root / "update.dif").string()),
                        t = test::LibPath((root / "temp").string()),
                        l = test::LibPath(NOL_ENGINE_DIR);
    NolPbParams_t build{o.c_str(), n.c_str(), d.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
    ASSERT_EQ(NolPatchBuild(&build, 0, nullptr, nullptr, 0, 0), ERR_SUCCESS);

    ASSERT_TRUE(ReplaceImport("FlushFileBuffers", &RecordFlush, &g_flush));
    ASSERT_TRUE(ReplaceImport("MoveFileExW", &RecordMove, &g_move));
    NolPaParams_t apply{o.c_str(), d.c_str(), o.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
    const int32_t result = NolPatchApply(&apply, 0, nullptr, nullptr, 0, 0);
    decltype(g_flush) flushIgnored = nullptr;
    decltype(g_move) moveIgnored = nullptr;
    ReplaceImport("FlushFileBuffers", g_flush, &flushIgnored);
    ReplaceImport("MoveFileExW", g_move, &moveIgnored);
    ASSERT_EQ(result, ERR_SUCCESS);
    EXPECT_EQ(test::ReadPatternFile(root / "old" / "d.ptn"), test::Rules(5, 200));

    // The journal takes its name by the first rename to ~nol_journal.
    size_t named = g_calls.size();
    for (size_t i = 0; i < g_calls.size() && named == g_calls.size(); ++i) {
        if (g_calls[i].what == "move" && NameOf(g_calls[i].to) == L"~nol_journal") named = i;
    }
    ASSERT_LT(named, g_calls.size()) << "the journal never took its name";
    const auto flushedBefore = [&](const std::wstring &name) {
        for (size_t i = 0; i < named; ++i) {
            if (g_calls[i].what == "flush" && NameOf(g_calls[i].path) == name) return true;
        }
        return false;
    };
    EXPECT_TRUE(flushedBefore(NameOf(g_calls[named].path)))
        << "the journal's data is not flushed before it takes its name";
    size_t staged = 0, moves = 0;
    for (const Call &call : g_calls) {
        if (call.what != "move") continue;
        ++moves;
        EXPECT_NE(call.flags & MOVEFILE_WRITE_THROUGH, 0u)
            << "a rename not written through: " << test::U8(call.path);
        const std::wstring from = NameOf(call.path);
        if (StartsWith(from, L"~nol_new_")) {
            ++staged;
            EXPECT_TRUE(flushedBefore(from))
                << "staged file " << test::U8(from) << " not flushed before the journal is named";
        }
    }
    EXPECT_GE(staged, 2u);  // a.ptn and d.ptn at least
    EXPECT_GE(moves, staged + 2);
}

}  // namespace
}  // namespace nol
