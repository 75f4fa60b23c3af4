// Memory for the encoder's big scratch blocks (suffix and hash tables, the LZMA encoders'
// match finders) straight from the operating system. A block goes back the moment it is freed:
// the C library's allocator keeps what a worker thread freed in that thread's arena, where it
// would count against the build's memory budget until the process ends.
#pragma once

#include <cstddef>

namespace nol::delta {

// `bytes` of zero-filled, page-aligned memory, or nullptr when it is not there.
void *AllocateLarge(size_t bytes);
// Gives back a block from AllocateLarge of that size; nullptr is ignored.
void FreeLarge(void *block, size_t bytes);

// An allocator for liblzma (its free gets no size): blocks from a MiB up are large blocks,
// smaller ones come from malloc; each carries its size in a 16-byte header.
void *LzmaBlockAllocate(void *opaque, size_t count, size_t size);
void LzmaBlockFree(void *opaque, void *block);

}  // namespace nol::delta
