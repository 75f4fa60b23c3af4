// An allocator for liblzma that takes the encoders' match finders (tens of MB, taken and freed
// try after try on worker threads) as pages from the operating system, so that each goes back
// the moment the encoder ends: the C library's allocator would keep them in the worker's arena,
// where they would count against the build's memory budget until the process ends.
#pragma once

#include <cstddef>

namespace nol::delta {

// liblzma's free gets no size: each block carries it in a 16-byte header. Blocks from a MiB up
// are pages, smaller ones come from malloc.
void *LzmaBlockAllocate(void *opaque, size_t count, size_t size);
void LzmaBlockFree(void *opaque, void *block);

}  // namespace nol::delta
