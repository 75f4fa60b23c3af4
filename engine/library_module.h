// Loading the difference engine's libraries from their folder and resolving their entry points:
// the one way the adapter, NolIsLibRunnable and the tool reach the engine.
#pragma once

#include "common/rtpatch.h"
#include "nolpatch/nolpatch.h"
#include "platform/platform.h"

namespace nol {

// Loads `fileName` (rtpatch::kBuildLibraryName or kApplyLibraryName) from `folder`, joined with
// one '\' unless the folder is empty or already ends in a separator. Empty when it does not
// load; platform::LastError() then tells why.
platform::LibraryModule LoadEngineLibrary(const NolChar *folder, const char *fileName);

// Looks every build entry point up by name; false when any one is missing.
inline bool ResolveBuildEntryPoints(const platform::LibraryModule &library,
                                    rtpatch::BuildEntryPoints *out) {
    return rtpatch::FindBuildEntryPoints([&](const char *name) { return library.symbol(name); },
                                         out);
}

// The one entry point of patchw64.dll; null when missing.
inline rtpatch::Apply32WFn ResolveApplyEntryPoint(const platform::LibraryModule &library) {
    return rtpatch::FindApplyEntryPoint([&](const char *name) { return library.symbol(name); });
}

}  // namespace nol
