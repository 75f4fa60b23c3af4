// Loading libraries, finding their symbols, and the process-wide file-API mode that a loaded
// library can switch.
#include <gtest/gtest.h>

#include "platform/file_api_mode.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace nol::platform {
namespace {

using testing::LoadedModule;
using testing::TempFolder;
using testing::WindowsForm;
using testing::WriteFile;

TEST(LibraryTest, LoadsByBackslashPathAndFindsSymbols) {
    LoadedModule module(NOL_FAULT_MODULE_PATH);
    ASSERT_TRUE(module);
    const auto count = module.Get("module_count_call");
    ASSERT_NE(count, nullptr);
    int calls = 0;
    count(&calls);
    EXPECT_EQ(calls, 1);

    EXPECT_EQ(module.Get("no_such_symbol"), nullptr);
    EXPECT_EQ(LastError(), kErrorProcNotFound);
}

TEST(LibraryTest, FailsForAnythingButALibraryFile) {
    TempFolder temp;
    WriteFile(temp.path() / "text.dll", "not a library");
    // What each system reports: dlopen tells no cause apart; Windows names a file that is no
    // program (ERROR_BAD_EXE_FORMAT) and may refuse a folder as access denied.
#if defined(_WIN32)
    constexpr uint32_t kNotALibrary = 193;
    constexpr uint32_t kFolder = 0;  // any failure
#else
    constexpr uint32_t kNotALibrary = kErrorModNotFound;
    constexpr uint32_t kFolder = kErrorModNotFound;
#endif
    const struct {
        String path;
        uint32_t error;
    } cases[] = {
        {temp.Wide(NOL_TEXT("missing.dll")), kErrorModNotFound},
        {temp.Wide(NOL_TEXT("text.dll")), kNotALibrary},
        {temp.Wide(), kFolder},
        {NOL_TEXT(""), kErrorModNotFound},  // an empty name must not give the main program
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::filesystem::path(c.path).string());
        SetLastError(0);
        EXPECT_EQ(LoadLibrary(c.path.c_str()), nullptr);
        if (c.error != 0) {
            EXPECT_EQ(LastError(), c.error);
        } else {
            EXPECT_NE(LastError(), 0u);
        }
    }
    EXPECT_EQ(LoadLibrary(nullptr), nullptr);
}

TEST(LibraryTest, NullModuleFindsNothing) {
    // A null handle must not search the whole process.
    EXPECT_EQ(GetProcAddress(nullptr, "malloc"), nullptr);
    LoadedModule module(NOL_FAULT_MODULE_PATH);
    EXPECT_EQ(module.Get(nullptr), nullptr);
    FreeLibrary(nullptr);
}

TEST(FileApiModeTest, OneFlagSeenThroughBothInterfaces) {
    EXPECT_TRUE(AreFileApisAnsi()) << "the process starts in ANSI mode";
    SetFileApisToOem();
    EXPECT_FALSE(AreFileApisAnsi());
    EXPECT_EQ(nol_platform_file_apis_ansi(), 0);
    nol_platform_set_file_apis_ansi(1);
    EXPECT_TRUE(AreFileApisAnsi());
    nol_platform_set_file_apis_ansi(0);
    EXPECT_FALSE(AreFileApisAnsi());
    SetFileApisToAnsi();
    EXPECT_EQ(nol_platform_file_apis_ansi(), 1);
}

TEST(FileApiModeTest, LoadedLibrarySwitchesTheModeOfTheProcess) {
    LoadedModule module(NOL_MODE_MODULE_PATH);
    ASSERT_TRUE(module) << "the executable must export the mode functions to loaded libraries";
    const auto switchToOem = module.Get("module_switch_to_oem");
    ASSERT_NE(switchToOem, nullptr);
    ASSERT_TRUE(AreFileApisAnsi());
    EXPECT_TRUE(GuardedCall(switchToOem, nullptr));
    EXPECT_FALSE(AreFileApisAnsi());
    SetFileApisToAnsi();
}

}  // namespace
}  // namespace nol::platform
