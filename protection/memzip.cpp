// ZipToMemory and the reading of an archive from memory, both on minizip with I/O callbacks over
// a memory buffer instead of a file.
#include "protection/memzip.h"

#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protection/container.h"

namespace nol {

namespace {

// An archive is written or read by handing minizip a table of callbacks whose stream handle is a
// pointer to an ArchiveSink or a Source. ZipToMemory drives the Sink callbacks: minizip's writes
// land in a buffer that grows through g_allocate, and the finished bytes are patched and handed to
// the caller. MemoryArchiveReader drives the Source callbacks over bytes it does not own, and its
// queries work only after Open has succeeded. Both sides keep the position within the content, and
// a refused write or short read sets a flag that the error callback reports.
void *DefaultAllocate(size_t bytes) {
    return std::malloc(bytes);
}

ArchiveAllocator g_allocate = DefaultAllocate;

// ---- Writing: a growable buffer ----------------------------------------------------------

struct ArchiveSink {
    UniqueBytes data;
    size_t capacity = 0;
    // High-water mark of the content, which becomes the archive length; `position` falls below it
    // while minizip rewrites earlier bytes.
    size_t used = 0;
    size_t position = 0;
    // Sticky: once a write is refused, the archive is incomplete whatever minizip does next.
    bool failed = false;
};

// Makes used + k < capacity hold, or returns false with the old buffer intact. With capacity
// 1048576, used 1048000 and k 1000, the overshoot of 424 rounds down to no extra step, so the new
// capacity is 2097152.
bool EnsureRoom(ArchiveSink &sink, size_t k) {
    if (sink.used + k < sink.capacity) return true;
    const size_t grown = GrownArchiveCapacity(sink.capacity, sink.used, k);
    auto *bigger = static_cast<uint8_t *>(g_allocate(grown));
    if (bigger == nullptr) return false;
    // The copy must come before the reset, which releases the old buffer.
    if (sink.used != 0) std::memcpy(bigger, sink.data.get(), sink.used);
    sink.data.reset(bigger);
    sink.capacity = grown;
    return true;
}

// `filename` is no name but the sink that ZipToMemory passed to zipOpen2_64; returning it makes it
// the `stream` of the later callbacks.
voidpf ZCALLBACK SinkOpen(voidpf, const void *filename, int mode) {
    auto *sink = static_cast<ArchiveSink *>(const_cast<void *>(filename));
    if (sink == nullptr || (mode & ZLIB_FILEFUNC_MODE_WRITE) == 0) return nullptr;
    sink->data.reset(static_cast<uint8_t *>(g_allocate(kArchiveStep)));
    if (!sink->data) return nullptr;
    sink->capacity = kArchiveStep;
    sink->used = 0;
    sink->position = 0;
    sink->failed = false;
    return sink;
}

uLong ZCALLBACK SinkRead(voidpf, voidpf, void *, uLong) {
    return 0;
}

uLong ZCALLBACK SinkWrite(voidpf, voidpf stream, const void *buf, uLong size) {
    auto &sink = *static_cast<ArchiveSink *>(stream);
    const size_t k = size;
    // Subtracting keeps the limit test from overflowing: at position 2147483000 only 647 more
    // bytes fit, so a write of 1000 is refused whole.
    if (sink.failed || k > kMaxArchiveLength - sink.position || !EnsureRoom(sink, k)) {
        sink.failed = true;
        return 0;
    }
    // position <= used < capacity holds, and EnsureRoom left used + k < capacity.
    std::memcpy(sink.data.get() + sink.position, buf, k);
    sink.position += k;
    // Rewriting 4 bytes at offset 14 of 500 moves position to 18 but must leave used at 500.
    sink.used = std::max(sink.used, sink.position);
    return size;
}

ZPOS64_T ZCALLBACK SinkTell(voidpf, voidpf stream) {
    return static_cast<ArchiveSink *>(stream)->position;
}

// Positions run from 0 to the used length; minizip seeks back to complete the local header.
long ZCALLBACK SinkSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto &sink = *static_cast<ArchiveSink *>(stream);
    uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = sink.position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        base = sink.used;
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        return -1;
    }
    // Written as a subtraction so that base + offset cannot wrap. With used 500 and position 100,
    // a relative seek of 450 fails because 100 > 50; a seek to exactly 500 is allowed.
    if (offset > sink.used || base > sink.used - offset) return -1;
    sink.position = static_cast<size_t>(base + offset);
    return 0;
}

// The buffer stays with the sink, because ZipToMemory still needs it after zipClose.
int ZCALLBACK SinkClose(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK SinkError(voidpf, voidpf stream) {
    return static_cast<ArchiveSink *>(stream)->failed ? 1 : 0;
}

// ---- Reading: a fixed buffer -------------------------------------------------------------

using Source = MemoryArchiveReader::Source;

voidpf ZCALLBACK SourceOpen(voidpf, const void *filename, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READ) == 0) return nullptr;
    return const_cast<void *>(filename);
}

uLong ZCALLBACK SourceRead(voidpf, voidpf stream, void *buf, uLong size) {
    auto &source = *static_cast<Source *>(stream);
    // The subtraction cannot underflow, since seeks and reads keep position <= length. With 30
    // bytes left, a request for 100 copies 30 and sets shortRead.
    const uint64_t n = std::min<uint64_t>(size, source.length - source.position);
    if (n != 0) std::memcpy(buf, source.data + source.position, static_cast<size_t>(n));
    source.position += n;
    if (n != size) source.shortRead = true;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK SourceWrite(voidpf, voidpf, const void *, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK SourceTell(voidpf, voidpf stream) {
    return static_cast<Source *>(stream)->position;
}

long ZCALLBACK SourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto &source = *static_cast<Source *>(stream);
    uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = source.position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        base = source.length;
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        return -1;
    }
    // Offsets come from the archive itself: anything outside the buffer is refused.
    if (offset > source.length || base > source.length - offset) return -1;
    // The position may equal the length; the next non-empty read then delivers 0 bytes and sets
    // shortRead.
    source.position = base + offset;
    return 0;
}

int ZCALLBACK SourceClose(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK SourceError(voidpf, voidpf stream) {
    return static_cast<Source *>(stream)->shortRead ? 1 : 0;
}

// minizip marks an entry that deflate took for text with internal attribute 1; the archive
// keeps its attributes 0 whatever the content. The archive has one entry and no comment, so the
// end record closes it and names the one central header.
bool ClearInternalAttributes(ArchiveSink &sink) {
    constexpr size_t kEndRecord = 22, kCentralHeader = 46, kAttributesAt = 36;
    if (sink.used < kEndRecord) return false;
    uint8_t *bytes = sink.data.get();
    const uint8_t *end = bytes + sink.used - kEndRecord;
    // The central directory offset is little-endian: bytes 2C 01 00 00 give 0x2C + (1 << 8) = 300.
    const size_t central = static_cast<size_t>(end[16]) | static_cast<size_t>(end[17]) << 8 |
                           static_cast<size_t>(end[18]) << 16 | static_cast<size_t>(end[19]) << 24;
    if (end[0] != 'P' || end[1] != 'K' || end[2] != 5 || end[3] != 6 ||
        central + kCentralHeader > sink.used - kEndRecord) {
        return false;
    }
    // With 400 bytes used, the end record starts at 378; a central header at 300 ends at 346, so
    // it fits, and bytes 336 and 337 are cleared.
    bytes[central + kAttributesAt] = 0;
    bytes[central + kAttributesAt + 1] = 0;
    return true;
}

}  // namespace

ArchiveAllocator SetArchiveAllocator(ArchiveAllocator allocator) {
    ArchiveAllocator previous = g_allocate;
    // Null restores the default, so g_allocate can be called without a check.
    g_allocate = allocator != nullptr ? allocator : DefaultAllocate;
    return previous;
}

UniqueBytes ZipToMemory(const uint8_t *data, int32_t dataLength, const char *entryName,
                        int32_t *archiveLength) {
    *archiveLength = 0;
    if (dataLength < 0 || (data == nullptr && dataLength != 0)) return nullptr;

    ArchiveSink sink;
    // The initialisers are positional and must keep the field order of zlib_filefunc64_def.
    zlib_filefunc64_def io{SinkOpen, SinkRead,  SinkWrite, SinkTell,
                           SinkSeek, SinkClose, SinkError, nullptr};
    zipFile zip = zipOpen2_64(&sink, APPEND_STATUS_CREATE, nullptr, &io);
    if (zip == nullptr) std::printf("error opening %s\n", entryName);

    // An all-zero time record: minizip stores it as DOS time 0, date 0x0020.
    zip_fileinfo info{};
    bool complete = false;
    // Negative window bits select raw deflate without a zlib header, as zip entries require.
    if (zipOpenNewFileInZip3(zip, entryName, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                             Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                             Z_DEFAULT_STRATEGY, nullptr, 0) != ZIP_OK) {
        std::printf("error in opening %s in zipfile\n", entryName);
    } else {
        // Gives minizip a non-null pointer for empty input; with length 0 the byte is not read.
        static const uint8_t kNothing = 0;
        const void *bytes = dataLength != 0 ? static_cast<const void *>(data) : &kNothing;
        if (zipWriteInFileInZip(zip, bytes, static_cast<unsigned>(dataLength)) != ZIP_OK) {
            std::printf("error in writing %s in the zipfile\n", entryName);
        } else if (zipCloseFileInZip(zip) != ZIP_OK) {
            std::printf("error in closing %s in the zipfile\n", entryName);
        } else {
            complete = true;
        }
    }
    // Closing writes the central directory and end record, so it must come before
    // ClearInternalAttributes, which looks for them. It also runs after a failed step, to release
    // minizip's state.
    if (zipClose(zip, nullptr) != ZIP_OK) {
        std::printf("error in closing %s\n", entryName);
        return nullptr;
    }
    // An archive that lost a step or a write would read back as damaged: hand over nothing.
    if (!complete || sink.failed || !ClearInternalAttributes(sink)) return nullptr;
    *archiveLength = static_cast<int32_t>(sink.used);
    return std::move(sink.data);
}

MemoryArchiveReader::~MemoryArchiveReader() {
    // The destructor body runs before source_ is destroyed, so the callbacks that unzClose makes
    // still find it.
    if (archive_ != nullptr) unzClose(archive_);
}

bool MemoryArchiveReader::Open(const uint8_t *data, size_t length) {
    // A reader that is already open refuses a second archive; after a failed Open, archive_ is
    // still null and another try is possible.
    if (archive_ != nullptr || data == nullptr || length == 0) return false;
    // Must be filled before unzOpen2_64, which already reads through it. The handle keeps the
    // address of source_, so the reader must stay where it is.
    source_ = Source{data, length, 0, false};
    zlib_filefunc64_def io{SourceOpen, SourceRead,  SourceWrite, SourceTell,
                           SourceSeek, SourceClose, SourceError, nullptr};
    archive_ = unzOpen2_64(&source_, &io);
    return archive_ != nullptr;
}

bool MemoryArchiveReader::EntryCount(uint64_t *count) const {
    unz_global_info64 global{};
    if (archive_ == nullptr || unzGetGlobalInfo64(archive_, &global) != UNZ_OK) return false;
    *count = global.number_entry;
    return true;
}

bool MemoryArchiveReader::FirstEntry(ArchiveEntryInfo *info) const {
    unz_file_info64 entry{};
    // Goes back to entry 0 on each call, so the result does not depend on earlier calls; `info` is
    // untouched on failure.
    if (archive_ == nullptr || unzGoToFirstFile(archive_) != UNZ_OK ||
        unzGetCurrentFileInfo64(archive_, &entry, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return false;
    }
    info->uncompressedSize = entry.uncompressed_size;
    info->compressedSize = entry.compressed_size;
    info->method = static_cast<uint32_t>(entry.compression_method);
    return true;
}

int64_t MemoryArchiveReader::ExtractFirstEntry(uint8_t *buffer, uint32_t size,
                                               bool checkCrc) const {
    // unzReadCurrentFile returns the byte count as an int, so larger sizes are refused.
    if (archive_ == nullptr || size > static_cast<uint32_t>(INT32_MAX) ||
        unzGoToFirstFile(archive_) != UNZ_OK || unzOpenCurrentFile(archive_) != UNZ_OK) {
        return -1;
    }
    // An entry longer than `size` is cut off without an error, and minizip then skips the CRC
    // comparison, which it makes only once the whole entry has been read.
    const int delivered = unzReadCurrentFile(archive_, buffer, size);
    // Closed before `delivered` is tested, so that a failed read does not leave the entry open.
    const int closed = unzCloseCurrentFile(archive_);
    if (delivered < 0) return -1;
    // Without checkCrc only a CRC mismatch is forgiven; other close errors still fail.
    if (closed != UNZ_OK && (checkCrc || closed != UNZ_CRCERROR)) return -1;
    return delivered;
}

}  // namespace nol
