// One loaded library, freed when its owner goes away, and the engine entry points resolved from
// the two libraries of the difference engine.
#pragma once

#include <utility>

#include "diffengine/rtpatch.h"
#include "platform/platform.h"

namespace nol {

inline constexpr const char *kBuildLibraryName = "pbld64.dll";
inline constexpr const char *kApplyLibraryName = "patchw64.dll";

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

// The eight entry points of pbld64.dll that a build calls; all are required.
struct BuildEntryPoints {
    rtpatch::BuildOpenFn open = nullptr;
    rtpatch::BuildCloseFn close = nullptr;
    rtpatch::BuildWriteHeaderFn writeHeader = nullptr;
    rtpatch::BuildSetFormatFn setFormat = nullptr;
    rtpatch::BuildCompareFilesFn compareFiles = nullptr;
    rtpatch::BuildGetErrorStringFn getErrorString = nullptr;
    rtpatch::BuildGetWarningFn getWarning = nullptr;
    rtpatch::BuildSetPatchVersionFn setPatchVersion = nullptr;
};

// Looks every build entry point up by name; false when any one is missing.
inline bool ResolveBuildEntryPoints(const LibraryModule &library, BuildEntryPoints *out) {
    BuildEntryPoints found;
    found.open = library.symbol<rtpatch::BuildOpenFn>("RTPatchBuildOpen");
    found.close = library.symbol<rtpatch::BuildCloseFn>("RTPatchBuildClose");
    found.writeHeader = library.symbol<rtpatch::BuildWriteHeaderFn>("RTPatchBuildWriteHeader");
    found.setFormat = library.symbol<rtpatch::BuildSetFormatFn>("RTPatchBuildSetFormat");
    found.compareFiles = library.symbol<rtpatch::BuildCompareFilesFn>("RTPatchBuildCompareFiles");
    found.getErrorString =
        library.symbol<rtpatch::BuildGetErrorStringFn>("RTPatchBuildGetErrorString");
    found.getWarning = library.symbol<rtpatch::BuildGetWarningFn>("RTPatchBuildGetWarning");
    found.setPatchVersion =
        library.symbol<rtpatch::BuildSetPatchVersionFn>("RTPatchBuildSetPatchVersion");
    *out = found;
    return found.open && found.close && found.writeHeader && found.setFormat &&
           found.compareFiles && found.getErrorString && found.getWarning && found.setPatchVersion;
}

// The one entry point of patchw64.dll; null when missing.
inline rtpatch::Apply32WFn ResolveApplyEntryPoint(const LibraryModule &library) {
    return library.symbol<rtpatch::Apply32WFn>("RTPatchApply32W");
}

}  // namespace nol
