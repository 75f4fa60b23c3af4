// What the Win32 calls give: drive-letter full paths and their length limit, attribute bits, names
// outside the ANSI code page, renames that wait for a file held open for a moment, the lock file,
// the real process-wide file-API mode, and the structured-exception guard.
#include "platform/win32/internal.h"  // <windows.h>, its macros over our names taken back

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace nol::platform {
namespace {

namespace fs = std::filesystem;
using testing::LoadedModule;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder of its
// own, which TempFolder's destructor removes after the test body has returned.
class Win32Test : public ::testing::Test {
  protected:
    // An empty `relative` gives the folder itself without a trailing separator, because Wide adds
    // '\' only before a non-empty name. The lock tests rely on that to name the folder.
    String W(std::basic_string_view<NolChar> relative) { return temp_.Wide(relative); }
    TempFolder temp_;
};

// GetFullPathName gives 0 on failure, the length without the NUL when the result fits, and the
// size needed when it does not. So 0 and anything from 1024 up both become a marker that equals no
// real path, and the caller's comparison fails with a readable value.
String FullPath(const String &path) {
    NolChar buffer[1024];
    const uint32_t length = GetFullPathName(path.c_str(), 1024, buffer);
    return length == 0 || length >= 1024 ? String(NOL_TEXT("<failed>")) : String(buffer, length);
}

// The names a listing of `folder` gives, in the order given; the listing must end with "no
// more files".
std::vector<String> ListNames(const String &folder) {
    DirectoryEnumeration listing;
    DirectoryEntry entry;
    std::vector<String> names;
    // Open already delivers the first entry, so the loop below stores before it asks for the next
    // one; a plain while loop on Next would lose that first name.
    if (!listing.Open((folder + NOL_TEXT("\\*")).c_str(), &entry)) {
        ADD_FAILURE() << "cannot list the folder";
        return names;
    }
    do {
        names.push_back(entry.name);
    } while (listing.Next(&entry));
    // Next returns false at the end and on an error alike, and only the last error tells them
    // apart. It is read before Close, which might change it.
    EXPECT_EQ(LastError(), kErrorNoMoreFiles);
    listing.Close();
    return names;
}

TEST_F(Win32Test, FullPathsResolveAgainstTheCurrentFolderWithTheirDrive) {
    // The current folder belongs to the whole process. It is put back before the first assertion,
    // because a failing ASSERT leaves the test at once and would otherwise strand later tests in a
    // folder about to be removed.
    const fs::path saved = fs::current_path();
    fs::current_path(temp_.path());
    const String cwd = FullPath(NOL_TEXT("."));
    fs::current_path(saved);
    ASSERT_GE(cwd.size(), 3u);
    EXPECT_EQ(cwd[1], NOL_TEXT(':'));
    // The steps are resolved in the text alone, so C:\dir\sub need not exist. The line after it
    // shows that a trailing separator survives.
    EXPECT_EQ(FullPath(NOL_TEXT("C:/dir/sub/../f.txt")), NOL_TEXT("C:\\dir\\f.txt"));
    EXPECT_EQ(FullPath(NOL_TEXT("C:\\a\\.\\b\\")), NOL_TEXT("C:\\a\\b\\"));

    // A result longer than the buffer gives the units needed, NUL included.
    const String deep = NOL_TEXT("C:\\") + String(300, NOL_TEXT('x'));
    NolChar small[MAX_PATH];
    // Here deep is 3 + 300 = 303 units, more than the 260 of MAX_PATH, so the call must give 303 +
    // 1 = 304.
    EXPECT_EQ(GetFullPathName(deep.c_str(), MAX_PATH, small), deep.size() + 1);
    EXPECT_EQ(GetFullPathName(NOL_TEXT(""), MAX_PATH, small), 0u);
    EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST_F(Win32Test, NamesOutsideTheAnsiCodePageWorkEndToEnd) {
    const String folder = W(NOL_TEXT("中文 データ"));
    ASSERT_TRUE(fs::create_directory(temp_.path() / fs::path(u"中文 データ")));
    EXPECT_EQ(GetFileAttributes(folder.c_str()) & kAttributeDirectory, kAttributeDirectory);

    const String file = folder + NOL_TEXT("\\规则.ptn");
    std::FILE *created = CreateNewFile(file.c_str(), FileContent::kPrivate);
    ASSERT_NE(created, nullptr);
    // The qualification is needed: the using-declaration above brings in the test helper
    // WriteFile, which takes a path and hides the library's function of that name, which takes an
    // open stream.
    EXPECT_TRUE(platform::WriteFile(created, "pattern", 7));
    EXPECT_TRUE(FlushFile(created));
    EXPECT_TRUE(CloseFile(created));
    uint64_t size = 0;
    EXPECT_TRUE(GetFileSize(file.c_str(), &size));
    EXPECT_EQ(size, 7u);

    const std::vector<String> names = ListNames(folder);
    EXPECT_NE(std::find(names.begin(), names.end(), String(NOL_TEXT("规则.ptn"))), names.end());

    const String moved = folder + NOL_TEXT("\\새 파일.ptn");
    EXPECT_TRUE(MoveFile(file.c_str(), moved.c_str()));
    UniqueFile read(OpenFileForReading(moved.c_str()));
    ASSERT_TRUE(read);
    char bytes[8] = {};
    // Eight bytes are asked for and seven must come back, which shows that nothing follows the
    // seven written.
    EXPECT_EQ(std::fread(bytes, 1, 8, read.get()), 7u);
    // The stream is closed before the delete, since on Windows an open handle can make the delete
    // fail or keep the name in place until it closes.
    read.reset();
    EXPECT_TRUE(DeleteFile(moved.c_str()));
    EXPECT_EQ(GetFileAttributes(moved.c_str()), kInvalidFileAttributes);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(Win32Test, AttributesCarryTheDirectoryAndReadOnlyBits) {
    WriteFile(temp_.path() / "five.ptn", "12345");
    fs::create_directory(temp_.path() / "sub");
    EXPECT_EQ(GetFileAttributes(W(NOL_TEXT("sub")).c_str()) & kAttributeDirectory,
              kAttributeDirectory);
    EXPECT_EQ(GetFileAttributes(W(NOL_TEXT("five.ptn")).c_str()) & kAttributeDirectory, 0u);
    // Windows has no owner bits here: the standard library turns permissions without any write bit
    // into the read-only attribute.
    fs::permissions(temp_.path() / "five.ptn", fs::perms::owner_read);
    EXPECT_NE(GetFileAttributes(W(NOL_TEXT("five.ptn")).c_str()) & kAttributeReadOnly, 0u);
    EXPECT_EQ(GetFileAttributes(W(NOL_TEXT("missing")).c_str()), kInvalidFileAttributes);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    // A missing last name and a missing folder on the way to it must give different errors: file
    // not found above, path not found here.
    EXPECT_EQ(GetFileAttributes(W(NOL_TEXT("nowhere\\missing")).c_str()), kInvalidFileAttributes);
    EXPECT_EQ(LastError(), kErrorPathNotFound);

    uint64_t size = 0;
    EXPECT_TRUE(GetFileSize(W(NOL_TEXT("five.ptn")).c_str(), &size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(GetFileSize(W(NOL_TEXT("sub")).c_str(), &size));

    // The read-only bit travels with the access copy, as a replaced pattern file keeps it.
    WriteFile(temp_.path() / "new.ptn", "new");
    // This must come while five.ptn is still read-only, as the bit it carries over is what the
    // next line looks for in new.ptn.
    ASSERT_TRUE(CopyFileAccess(W(NOL_TEXT("five.ptn")).c_str(), W(NOL_TEXT("new.ptn")).c_str()));
    EXPECT_NE(GetFileAttributes(W(NOL_TEXT("new.ptn")).c_str()) & kAttributeReadOnly, 0u);
    // Both files are made writable again so that the read-only bit cannot get in the way of the
    // folder's removal; TempFolder ignores errors there, so a leftover would go unnoticed.
    fs::permissions(temp_.path() / "five.ptn", fs::perms::all);
    fs::permissions(temp_.path() / "new.ptn", fs::perms::all);
}

TEST_F(Win32Test, ReadingRefusesFoldersAndDevices) {
    fs::create_directory(temp_.path() / "sub");
    EXPECT_EQ(OpenFileForReading(W(NOL_TEXT("sub")).c_str()), nullptr);
    // NUL is a device name that Windows itself opens without complaint, so the refusal has to come
    // from the library.
    EXPECT_EQ(OpenFileForReading(NOL_TEXT("NUL")), nullptr);
    EXPECT_EQ(OpenFileForReading(W(NOL_TEXT("missing.ptn")).c_str()), nullptr);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
}

// A scanner that holds the target open for a moment: the replacing rename waits for it.
TEST_F(Win32Test, RenamesWaitForAFileHeldOpenForAMoment) {
    WriteFile(temp_.path() / "staged.ptn", "new");
    WriteFile(temp_.path() / "target.ptn", "old");
    const String target = W(NOL_TEXT("target.ptn"));
    // A share mode of 0 refuses other opens of the target, including those for deletion, so the
    // rename cannot succeed until this handle is closed.
    HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle is captured by value and closed by this thread alone, about 150 ms after it
    // starts, while the main thread is already inside ReplaceFile.
    std::thread scanner([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::CloseHandle(held);
    });
    EXPECT_TRUE(ReplaceFile(W(NOL_TEXT("staged.ptn")).c_str(), target.c_str()));
    scanner.join();
    EXPECT_EQ(ReadFile(temp_.path() / "target.ptn"), "new");

    // A folder in the way is refused at once, not waited for.
    fs::create_directory(temp_.path() / "folder");
    WriteFile(temp_.path() / "other.ptn", "x");
    const auto start = std::chrono::steady_clock::now();
    // The same call that waited above must fail here with access denied, and within 500 ms, so a
    // folder as target must not use up the waiting time meant for held files.
    EXPECT_FALSE(ReplaceFile(W(NOL_TEXT("other.ptn")).c_str(), W(NOL_TEXT("folder")).c_str()));
    EXPECT_EQ(LastError(), kErrorAccessDenied);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(Win32Test, FolderLockIsAFileThatGoesWithItsHolder) {
    FolderLock first, second;
    ASSERT_TRUE(first.TryAcquire(W(NOL_TEXT("")).c_str()));
    EXPECT_TRUE(fs::exists(temp_.path() / "~nol_lock"));
    // Two lock objects in one process exclude each other just as two processes would, and the
    // loser learns the reason from the last error.
    EXPECT_FALSE(second.TryAcquire(W(NOL_TEXT("")).c_str()));
    EXPECT_EQ(LastError(), kErrorLockViolation);
    first.Release();
    EXPECT_FALSE(fs::exists(temp_.path() / "~nol_lock"));
    // The object that was refused can be tried again, and it gets the lock once the first holder
    // has let go.
    EXPECT_TRUE(second.TryAcquire(W(NOL_TEXT("")).c_str()));
}

// The lock file is the library's alone: hidden, and open to nobody but this user, the system and
// administrators (so that a user who cannot write the folder cannot open it to hold its writers
// off). Another program that holds it open without sharing it is told apart from a holder of the
// library, and a folder under its name is refused rather than taken for "nobody holds it".
TEST_F(Win32Test, FolderLockFileIsTheLibrarysAlone) {
    FolderLock lock;
    ASSERT_TRUE(lock.Open(W(NOL_TEXT("")).c_str()));
    // Open and TryLock are separate steps: Open prepares the lock for the folder, and the result
    // of TryLock tells how the attempt went. A shared hold is enough for the file to exist.
    ASSERT_EQ(lock.TryLock(LockMode::kShared), LockStatus::kHeld);
    const String lockFile = W(NOL_TEXT("~nol_lock"));
    EXPECT_TRUE(::GetFileAttributesW(lockFile.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    std::vector<unsigned char> descriptor(4096);
    DWORD needed = 0;
    ASSERT_TRUE(::GetFileSecurityW(lockFile.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                                   static_cast<DWORD>(descriptor.size()), &needed));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted));
    // A descriptor with no DACL, or with a null one, grants everyone full access, so both cases
    // must be ruled out before the entries are worth reading.
    ASSERT_TRUE(present && dacl != nullptr);
    // Neither everyone nor the local users.
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY, nt = SECURITY_NT_AUTHORITY;
    PSID everyone = nullptr, users = nullptr;
    // The two identifiers to compare with are Everyone, S-1-1-0 with one sub-authority, and the
    // local Users group, S-1-5-32-545 with two. AllocateAndInitializeSid allocates them, hence the
    // FreeSid calls after the loop.
    ASSERT_TRUE(
        ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                           DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users));
    // Without this check an empty list would let the loop below pass without comparing anything.
    EXPECT_GT(dacl->AceCount, 0);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        // SidStart is only the first part of an identifier of variable length stored inside the
        // entry, so its address serves as the pointer to the whole identifier.
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        EXPECT_FALSE(::EqualSid(sid, everyone) || ::EqualSid(sid, users));
    }
    ::FreeSid(everyone);
    ::FreeSid(users);
    lock.Release();

    // CREATE_NEW fails if the name exists, so this open also shows that the release above removed
    // the lock file. With share mode 0 it then plays the foreign program.
    HANDLE other = ::CreateFileW(lockFile.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // Open succeeds although the file is held; the conflict shows only in TryLock. After the
    // foreign handle is closed, the same opened lock is tried again and gets the file.
    ASSERT_TRUE(lock.Open(W(NOL_TEXT("")).c_str()));
    EXPECT_EQ(lock.TryLock(LockMode::kExclusive), LockStatus::kInUse);
    ::CloseHandle(other);
    EXPECT_EQ(lock.TryLock(LockMode::kExclusive), LockStatus::kHeld);
    lock.Release();
    // Release removes the lock file even though another program created it, which also frees the
    // name for the folder made next.
    EXPECT_FALSE(fs::exists(temp_.path() / "~nol_lock"));

    fs::create_directory(temp_.path() / "~nol_lock");
    ASSERT_TRUE(lock.Open(W(NOL_TEXT("")).c_str()));
    EXPECT_EQ(lock.TryLock(LockMode::kExclusive), LockStatus::kNotAFile);
    // The refusal must leave the folder in place, neither removed nor replaced by a lock file.
    EXPECT_TRUE(fs::is_directory(temp_.path() / "~nol_lock"));
}

TEST_F(Win32Test, MappedFilesWrittenAndReadThroughTheirViews) {
    const String path = W(NOL_TEXT("mapped.bin"));
    {
        MappedFile out;
        // The size is fixed at creation, so exactly three bytes may be written through the view.
        ASSERT_TRUE(out.CreateForWriting(path.c_str(), 3));
        std::memcpy(out.writableData(), "abc", 3);
        EXPECT_TRUE(out.Close());
    }
    MappedFile again;
    // Creating for writing never takes over an existing file: the second attempt fails and the
    // content read below is still the first one.
    EXPECT_FALSE(again.CreateForWriting(path.c_str(), 3));
    EXPECT_EQ(LastError(), kErrorFileExists);
    MappedFile in;
    ASSERT_TRUE(in.OpenForReading(path.c_str()));
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(in.data()), 3), "abc");
    in.Close();
    WriteFile(temp_.path() / "empty.bin", "");
    // Windows cannot create a mapping of a zero-length file, so an empty file needs its own path
    // in the library: opening succeeds and the size is 0. The object is also reused here after
    // Close.
    ASSERT_TRUE(in.OpenForReading(W(NOL_TEXT("empty.bin")).c_str()));
    EXPECT_EQ(in.size(), 0u);
}

// ---- Paths beyond MAX_PATH --------------------------------------------------------------

String Extended(const String &path) {
    // The temporary FilePath lives until the return value has been built, so the text is copied in
    // time. A null path must not come through here, which is why the test below asks FilePath
    // directly for that case.
    return win32::FilePath(path.c_str()).c_str();
}

TEST(Win32FilePathTest, LongFullPathsTakeTheExtendedForm) {
    const String name(300, NOL_TEXT('x'));
    const String cwd = FullPath(NOL_TEXT("."));
    const struct {
        String in;
        String out;
    } cases[] = {
        {NOL_TEXT("C:\\a\\b.ptn"), NOL_TEXT("C:\\a\\b.ptn")},  // short: as it is
        {NOL_TEXT("C:\\") + name, NOL_TEXT("\\\\?\\C:\\") + name},
        // The extended form is not normalised by the system: steps and slashes are resolved first.
        {NOL_TEXT("C:/dir/../") + name + NOL_TEXT("/./f.ptn"),
         NOL_TEXT("\\\\?\\C:\\") + name + NOL_TEXT("\\f.ptn")},
        {NOL_TEXT("\\\\server\\share\\") + name, NOL_TEXT("\\\\?\\UNC\\server\\share\\") + name},
        {NOL_TEXT("\\\\?\\C:\\") + name, NOL_TEXT("\\\\?\\C:\\") + name},      // already extended
        {NOL_TEXT("\\\\.\\pipe\\") + name, NOL_TEXT("\\\\.\\pipe\\") + name},  // a device
        {name, NOL_TEXT("\\\\?\\") + cwd + NOL_TEXT("\\") + name},             // relative, resolved
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fs::path(c.in.substr(0, 40)).string());
        EXPECT_EQ(Extended(c.in), c.out);
    }
    // From 248 characters on, as a folder of more cannot be created without it.
    const String at247 = NOL_TEXT("C:\\") + String(244, NOL_TEXT('d'));
    // The drive and separator are 3 units and the name 244, so 247 stays as it is; one more unit
    // makes 248 and brings the prefix.
    EXPECT_EQ(Extended(at247), at247);
    EXPECT_EQ(Extended(at247 + NOL_TEXT("d")), NOL_TEXT("\\\\?\\") + at247 + NOL_TEXT("d"));
    EXPECT_EQ(win32::FilePath(nullptr).c_str(), nullptr);
}

// A set folder whose files' full paths pass 260 characters: every file call of the layer works
// there, with the paths in their ordinary form.
TEST_F(Win32Test, EveryFileCallWorksBeyondMaxPath) {
    String folder = W(NOL_TEXT(""));
    std::vector<String> made;  // removed in the extended form, which every system takes
    // RemoveDirectoryW takes only empty folders, so the deepest goes first. As a destructor this
    // also runs when an ASSERT leaves the test early, and before the fixture removes the temporary
    // folder. `made` is declared first and therefore outlives it.
    struct Remove {
        std::vector<String> &folders;
        ~Remove() {
            for (auto f = folders.rbegin(); f != folders.rend(); ++f)
                ::RemoveDirectoryW(f->c_str());
        }
    } remove{made};
    // Each round adds 41 units, so the folder ends between 250 and 290 when the temporary folder
    // is shorter than that. With the 30 units of "\~nol_new_0123456789abcdef.tmp" the file path is
    // at least 280, past the 275 asserted below.
    while (folder.size() < 250) {
        folder += NOL_TEXT("\\") + String(40, NOL_TEXT('f'));
        made.push_back(NOL_TEXT("\\\\?\\") + folder);
        ASSERT_TRUE(::CreateDirectoryW(made.back().c_str(), nullptr));
    }
    const String file = folder + NOL_TEXT("\\~nol_new_0123456789abcdef.tmp");
    const String moved = folder + NOL_TEXT("\\pattern-file-with-a-long-name.ptn");
    ASSERT_GT(file.size(), 275u);

    std::FILE *created = CreateNewFile(file.c_str(), FileContent::kPrivate);
    ASSERT_NE(created, nullptr) << LastError();
    EXPECT_TRUE(platform::WriteFile(created, "pattern", 7));
    EXPECT_TRUE(FlushFile(created));
    EXPECT_TRUE(CloseFile(created));
    EXPECT_EQ(CreateNewFile(file.c_str(), FileContent::kShared), nullptr);
    EXPECT_EQ(LastError(), kErrorFileExists);
    EXPECT_EQ(GetFileAttributes(file.c_str()) & kAttributeDirectory, 0u);
    uint64_t size = 0;
    EXPECT_TRUE(GetFileSize(file.c_str(), &size));
    EXPECT_EQ(size, 7u);
    {
        // The inner block closes both read streams before the file is renamed.
        UniqueFile read(OpenFileForReading(file.c_str()));
        ASSERT_TRUE(read);
        UniqueFile stream(OpenFile(file.c_str(), "rb"));
        EXPECT_TRUE(stream);
    }

    EXPECT_TRUE(MoveFile(file.c_str(), moved.c_str()));
    {
        MappedFile mapped;
        // The rename above freed this name; CreateForWriting would otherwise refuse it as an
        // existing file.
        ASSERT_TRUE(mapped.CreateForWriting(file.c_str(), 3));
        std::memcpy(mapped.writableData(), "new", 3);
        EXPECT_TRUE(mapped.Close());
        ASSERT_TRUE(mapped.OpenForReading(file.c_str()));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(mapped.data()), mapped.size()), "new");
    }
    // This follows the order of replacing a file: the new file first takes over the access of the
    // old one, then takes its name. After that `moved` holds "new".
    EXPECT_TRUE(CopyFileAccess(moved.c_str(), file.c_str()));
    EXPECT_TRUE(ReplaceFile(file.c_str(), moved.c_str()));

    std::vector<String> names = ListNames(folder);
    // The order of a listing is up to the file system, so the names are sorted before the
    // comparison. The exact list also proves that the replaced file's temporary name is gone.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<String>{NOL_TEXT("."), NOL_TEXT(".."),
                                          NOL_TEXT("pattern-file-with-a-long-name.ptn")}));

    FolderLock lock;
    // The lock comes after the listing so that its file is not among the names, and it is released
    // so that the folder can be emptied.
    EXPECT_TRUE(lock.TryAcquire(folder.c_str()));
    lock.Release();

    // The file is where the long name says, as the extended form reads it back.
    HANDLE direct =
        ::CreateFileW((NOL_TEXT("\\\\?\\") + moved).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(direct, INVALID_HANDLE_VALUE);
    char bytes[8] = {};
    DWORD read = 0;
    EXPECT_TRUE(::ReadFile(direct, bytes, sizeof bytes, &read, nullptr));
    ::CloseHandle(direct);
    EXPECT_EQ(std::string(bytes, read), "new");
    // Besides testing the delete, this empties the deepest folder, without which the clean-up at
    // the end of the test could not remove it.
    EXPECT_TRUE(DeleteFile(moved.c_str()));
    EXPECT_EQ(GetFileAttributes(moved.c_str()), kInvalidFileAttributes);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST(Win32CodePageTest, TheAnsiCodePageIsWindows1252AndTheModeIsProcessWide) {
    ASSERT_EQ(::GetACP(), 1252u) << "run the tests with LC_ALL=C.UTF-8 or en_US.UTF-8";
    char ansi[4] = {};
    // The count includes the NUL on both sides: three units in, three bytes out. The euro sign is
    // byte 0x80 in code page 1252, and the Chinese character, which that page lacks, becomes '?'.
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("\u20AC\u4E2D"), 3, ansi, 4), 3);
    EXPECT_EQ(std::string(ansi, 2), "\x80?");

    // A library loaded into the process switches the real setting, and the process sees it.
    ASSERT_TRUE(AreFileApisAnsi());
    LoadedModule module(NOL_MODE_MODULE_PATH);
    ASSERT_TRUE(module);
    module.Get("module_switch_to_oem")(nullptr);
    // The library's answer and the system's own must agree, so the library may not rely on a
    // remembered value when other code in the process switches the mode.
    EXPECT_FALSE(AreFileApisAnsi());
    EXPECT_FALSE(::AreFileApisANSI());
    // This must be reached for the sake of later tests in the process, so the checks since the
    // switch are EXPECTs, which do not leave the test.
    SetFileApisToAnsi();
    EXPECT_TRUE(::AreFileApisANSI());
}

class Win32GuardTest : public ::testing::Test {
  protected:
    // The module is loaded while the fixture is constructed, before SetUp; a failed load fails
    // here and the test body is then not run.
    void SetUp() override { ASSERT_TRUE(module_); }
    LoadedModule::Function Get(const char *name) {
        const auto function = module_.Get(name);
        EXPECT_NE(function, nullptr) << name;
        return function;
    }
    // Proves that the guard still runs ordinary code: the call must report success and the counter
    // handed to the module must stand at exactly 1, so neither a skipped nor a repeated call
    // passes.
    bool CountedCallSucceeds() {
        int calls = 0;
        return GuardedCall(Get("module_count_call"), &calls) && calls == 1;
    }
    LoadedModule module_{NOL_FAULT_MODULE_PATH};
};

TEST_F(Win32GuardTest, EachMisbehaviourComesBackAsFalse) {
    EXPECT_TRUE(CountedCallSucceeds());
    // The stack overflow twice: the guard page must be put back after the first.
    for (const char *name :
         {"module_write_through_null", "module_throw", "module_divide_by_zero",
          "module_illegal_instruction", "module_raise_msvc_exception", "module_overflow_stack",
          "module_overflow_stack", "module_write_through_null"}) {
        SCOPED_TRACE(name);
        // A successful call follows each fault, so state left behind by one failure shows up at
        // once under the name that caused it. The list ends with a plain fault after the two
        // overflows.
        EXPECT_FALSE(GuardedCall(Get(name), nullptr));
        EXPECT_TRUE(CountedCallSucceeds()) << "the guard works again after a failure";
    }
}

TEST_F(Win32GuardTest, ExceptionsTheModuleHandlesItselfNeverReachTheGuard) {
    int handled = 0;
    // Exceptions that the module catches itself are part of normal work: the guard must report
    // success, and the module must have counted both of them.
    EXPECT_TRUE(GuardedCall(Get("module_handle_own_exceptions"), &handled));
    EXPECT_EQ(handled, 2);
}

TEST_F(Win32GuardTest, NestedGuardsAndThreadsEachCatchTheirOwnFault) {
    const auto fault = Get("module_write_through_null");
    // Starts as true so that only a nested call that ran and failed can make it false. The outer
    // guard must still report success, since the fault ended at the inner one.
    bool inner = true;
    EXPECT_TRUE(Guarded([&] { inner = GuardedCall(fault, nullptr); }));
    EXPECT_FALSE(inner);

    // Four threads add to the counter at once, so it is atomic. 4 threads of 50 faults each must
    // give 200; a smaller number would mean that some fault was reported as success.
    std::atomic<int> caught{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (!GuardedCall(fault, nullptr)) ++caught;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(caught.load(), 200);
    EXPECT_TRUE(CountedCallSucceeds());
}

}  // namespace
}  // namespace nol::platform
