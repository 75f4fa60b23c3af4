// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nol::test {

// A new folder "<prefix>-<random>" under `base` (by default the system's temporary folder),
// created exclusively (a name that exists is never taken over); empty when none could be made.
inline std::filesystem::path MakeFreshFolder(const std::string &prefix,
                                             std::filesystem::path base = {}) {
    // Seeded once and shared by later calls, so each call draws the next number; mixing in the
    // clock varies the seed even where random_device repeats its values.
    static std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (base.empty()) base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "-%016llx", static_cast<unsigned long long>(random()));
        std::error_code ec;
        const std::filesystem::path candidate = base / (prefix + name);
        // False both for a name already taken and for an error, which ec keeps from throwing;
        // either way the next attempt draws a new name.
        if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
    return {};
}

// Owns its folder from construction to destruction; copying is deleted because two owners would
// remove the same folder.
class TempDir {
  public:
    explicit TempDir(const std::filesystem::path &base = {}) {
        path_ = MakeFreshFolder("nol", base);
        // ASSERT_ macros cannot be used in a constructor, so this marks the test failed but lets
        // it run on.
        if (path_.empty()) ADD_FAILURE() << "no fresh temporary folder";
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken away the owner's rights, without which the folder's entries could
        // not be removed; only the top folder gets them back.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path &path, const std::string &bytes) {
    // Binary mode keeps "\n" from becoming "\r\n" on Windows; the parent folder must already
    // exist.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, just like an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace nol::test
