// Folder enumeration in the shape of FindFirstFileW / FindNextFileW.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace nol::platform {
namespace {

using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// Every entry in the order of the enumeration; `error` is LastError() after the last Next().
struct Listing {
    std::vector<DirectoryEntry> entries;
    uint32_t error = 0;
};

// Open() already delivers the first entry, so the loop stores an entry before it asks Next() for
// another. A failed Open() gives an empty list with the error of that call.
Listing Enumerate(const String &pattern) {
    Listing listing;
    DirectoryEnumeration enumeration;
    DirectoryEntry entry;
    if (!enumeration.Open(pattern.c_str(), &entry)) {
        listing.error = LastError();
        return listing;
    }
    do listing.entries.push_back(entry);
    while (enumeration.Next(&entry));
    // Read before the extra Next() below, which may set the error again. The listing keeps the
    // code from the call that ended the loop.
    listing.error = LastError();
    EXPECT_FALSE(enumeration.Next(&entry)) << "the end stays the end";
    EXPECT_EQ(LastError(), kErrorNoMoreFiles);
    return listing;
}

// The map drops the order and merges repeated names, so a caller that cares about either has to
// look at the entries themselves.
std::map<String, uint32_t> ByName(const Listing &listing) {
    std::map<String, uint32_t> names;
    for (const DirectoryEntry &entry : listing.entries) names[entry.name] = entry.attributes;
    return names;
}

TEST(DirectoryTest, YieldsDotsFirstThenEveryEntryWithItsAttributes) {
    TempFolder temp;
    WriteFile(temp.path() / "a.ptn", "a");
    WriteFile(temp.path() / "ü中𝄞.ptn", "b");
    fs::create_directory(temp.path() / "sub");
    // A link is reported as what it points to: this one counts as a folder, while the dangling one
    // below has no target and counts as a normal file.
    fs::create_directory_symlink(temp.path() / "sub", temp.path() / "link");
    fs::create_symlink(temp.path() / "missing", temp.path() / "dangling");

    // The same folder is listed through two spellings of its path, one from Wide() and one
    // straight from the filesystem path, and both must give the same result.
    for (const String &pattern :
         {temp.Wide(NOL_TEXT("*")), fs::path(temp.path() / "*").u16string()}) {
        SCOPED_TRACE(fs::path(pattern).string());
        const Listing listing = Enumerate(pattern);
        EXPECT_EQ(listing.error, kErrorNoMoreFiles);
        // Fatal, because the two indexed checks below would read past the end of a shorter list.
        ASSERT_GE(listing.entries.size(), 2u);
        EXPECT_EQ(listing.entries[0].name, NOL_TEXT("."));
        EXPECT_EQ(listing.entries[1].name, NOL_TEXT(".."));
        const std::map<String, uint32_t> expected = {
            {NOL_TEXT("."), kAttributeDirectory},     {NOL_TEXT(".."), kAttributeDirectory},
            {NOL_TEXT("a.ptn"), kAttributeNormal},    {NOL_TEXT("ü中𝄞.ptn"), kAttributeNormal},
            {NOL_TEXT("sub"), kAttributeDirectory},   {NOL_TEXT("link"), kAttributeDirectory},
            {NOL_TEXT("dangling"), kAttributeNormal},
        };
        // Catches duplicates that ByName() would hide: with "sub" listed twice there would be 8
        // entries but still the 7 expected names.
        EXPECT_EQ(listing.entries.size(), expected.size());
        EXPECT_EQ(ByName(listing), expected);
    }
}

TEST(DirectoryTest, EmptyFolderHasOnlyTheDots) {
    TempFolder temp;
    const Listing listing = Enumerate(temp.Wide(NOL_TEXT("*")));
    EXPECT_EQ(listing.error, kErrorNoMoreFiles);
    EXPECT_EQ(ByName(listing), (std::map<String, uint32_t>{{NOL_TEXT("."), kAttributeDirectory},
                                                           {NOL_TEXT(".."), kAttributeDirectory}}));
}

TEST(DirectoryTest, RefusesOtherPatternsAndMissingFolders) {
    TempFolder temp;
    WriteFile(temp.path() / "a.ptn", "a");
    // The last step of a pattern has to be a bare "*"; a wildcard mixed with other text, or one in
    // an earlier step, is an invalid parameter. A well-formed pattern whose folder is absent, or
    // is really a file, gives path-not-found instead.
    const struct {
        String pattern;
        uint32_t error;
    } cases[] = {
        {temp.Wide(), kErrorInvalidParameter},
        {temp.Wide(NOL_TEXT("*.ptn")), kErrorInvalidParameter},
        {temp.Wide(NOL_TEXT("a*")), kErrorInvalidParameter},
        {temp.Wide(NOL_TEXT("*\\*")), kErrorInvalidParameter},
        {NOL_TEXT(""), kErrorInvalidParameter},
        {temp.Wide(NOL_TEXT("missing\\*")), kErrorPathNotFound},
        {temp.Wide(NOL_TEXT("a.ptn\\*")), kErrorPathNotFound},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fs::path(c.pattern).string());
        DirectoryEnumeration enumeration;
        DirectoryEntry entry;
        EXPECT_FALSE(enumeration.Open(c.pattern.c_str(), &entry));
        EXPECT_EQ(LastError(), c.error);
        // After a failed Open() there is nothing to step through, so Next() must fail too.
        EXPECT_FALSE(enumeration.Next(&entry));
    }
}

TEST(DirectoryTest, ReopeningStartsAFreshEnumeration) {
    TempFolder first;
    TempFolder second;
    WriteFile(second.path() / "only.ptn", "x");
    DirectoryEnumeration enumeration;
    DirectoryEntry entry;
    ASSERT_TRUE(enumeration.Open(first.Wide(NOL_TEXT("*")).c_str(), &entry));
    // The first enumeration is abandoned after its "." entry. Had any of its position survived,
    // the names collected below would lack a dot entry or "only.ptn".
    ASSERT_TRUE(enumeration.Open(second.Wide(NOL_TEXT("*")).c_str(), &entry));
    std::vector<String> names = {entry.name};
    while (enumeration.Next(&entry)) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<String>{NOL_TEXT("."), NOL_TEXT(".."), NOL_TEXT("only.ptn")}));
}

}  // namespace
}  // namespace nol::platform
