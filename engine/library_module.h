// One loaded library, freed when its owner goes away, and the engine entry points resolved from
// the two libraries of the difference engine.
#pragma once

#include <utility>

#include "common/rtpatch.h"
#include "platform/platform.h"

namespace nol {

class LibraryModule {
  public:
    LibraryModule() = default;
    explicit LibraryModule(platform::ModuleHandle handle) : handle_(handle) {}
    ~LibraryModule() { reset(); }
    LibraryModule(LibraryModule &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    LibraryModule &operator=(LibraryModule &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    LibraryModule(const LibraryModule &) = delete;
    LibraryModule &operator=(const LibraryModule &) = delete;

    void reset() {
        if (handle_ != nullptr) platform::FreeLibrary(std::exchange(handle_, nullptr));
    }
    platform::ModuleHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // The entry point `name` as a function of type Fn; null when the library lacks it.
    template <class Fn>
    Fn symbol(const char *name) const {
        return reinterpret_cast<Fn>(platform::GetProcAddress(handle_, name));
    }

  private:
    platform::ModuleHandle handle_ = nullptr;
};

// Looks every build entry point up by name; false when any one is missing.
inline bool ResolveBuildEntryPoints(const LibraryModule &library, rtpatch::BuildEntryPoints *out) {
    return rtpatch::FindBuildEntryPoints(
        [&](const char *name) { return platform::GetProcAddress(library.get(), name); }, out);
}

// The one entry point of patchw64.dll; null when missing.
inline rtpatch::Apply32WFn ResolveApplyEntryPoint(const LibraryModule &library) {
    return rtpatch::FindApplyEntryPoint(
        [&](const char *name) { return platform::GetProcAddress(library.get(), name); });
}

}  // namespace nol
