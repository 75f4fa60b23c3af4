// Small helpers of the platform tests: temporary folders and conversions between the library's
// UTF-16 paths ('\' separators) and the file system's own names.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace nol::platform::testing {

namespace fs = std::filesystem;

// The library's form of a file-system path: UTF-16 with '\' separators.
inline String WindowsForm(const fs::path &path) {
    const std::u16string units = path.u16string();
    String text(units.begin(), units.end());
    std::replace(text.begin(), text.end(), NOL_TEXT('/'), NOL_TEXT('\\'));
    return text;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        path_ = nol::test::MakeFreshFolder("nol-platform");
        if (path_.empty()) throw std::runtime_error("no fresh temporary folder");
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const fs::path &path() const { return path_; }
    // `relative` (UTF-16, either separator) inside the folder, in the library's form.
    String Wide(std::basic_string_view<NolChar> relative = NOL_TEXT("")) const {
        String text = WindowsForm(path_);
        if (!relative.empty()) text += NOL_TEXT('\\');
        text += relative;
        return text;
    }

  private:
    fs::path path_;
};

inline void WriteFile(const fs::path &path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A library loaded for the length of a test.
class LoadedModule {
  public:
    explicit LoadedModule(const char *path)
        : handle_(LoadLibrary(WindowsForm(fs::path(path)).c_str())) {}
    ~LoadedModule() { FreeLibrary(handle_); }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    using Function = void (*)(void *);
    Function Get(const char *name) const {
        return reinterpret_cast<Function>(GetProcAddress(handle_, name));
    }

  private:
    ModuleHandle handle_;
};

}  // namespace nol::platform::testing
