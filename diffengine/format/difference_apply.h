// Applying a difference in memory: the checks and the reconstruction behind RTPatchApply32W,
// free of files so that a fuzzer can drive them with arbitrary bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/rtpatch.h"
#include "diffengine/format/difference_file.h"

namespace nol::diff {

rtpatch::ApplyCode FromParseStatus(ParseStatus status);

// The old file must have exactly the size and the strong hash that the build recorded.
rtpatch::ApplyCode CheckOldSize(const DifferenceHeader &header, uint64_t size);
rtpatch::ApplyCode CheckOldContent(const DifferenceHeader &header,
                                   std::span<const uint8_t> oldData);

// The payload read from a file must have the checksum the header records.
rtpatch::ApplyCode CheckPayload(const DifferenceHeader &header, std::span<const uint8_t> payload);

// A byte buffer that is not cleared when it is allocated: the file contents it holds are about
// to be overwritten whole, and clearing tens of MB costs as much as the decoding itself.
class ByteBuffer {
  public:
    // False when the memory cannot be had.
    bool Allocate(size_t size);
    void Release() {
        bytes_.reset();
        size_ = 0;
    }
    std::span<uint8_t> span() { return {bytes_.get(), size_}; }
    std::span<const uint8_t> span() const { return {bytes_.get(), size_}; }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
};

// Decodes the payload against `oldData` (already checked) into `newData` and verifies the size
// and strong hash of the result. `newData` is allocated only here, with the header's new size.
// On failure `newData` is left empty.
rtpatch::ApplyCode Reconstruct(const DifferenceHeader &header, std::span<const uint8_t> oldData,
                               std::span<const uint8_t> payload, ByteBuffer *newData);
// The same into `newData` given by the caller, exactly the header's new size (a mapped file).
rtpatch::ApplyCode ReconstructInto(const DifferenceHeader &header, std::span<const uint8_t> oldData,
                                   std::span<const uint8_t> payload, std::span<uint8_t> newData);
rtpatch::ApplyCode Reconstruct(const DifferenceHeader &header, std::span<const uint8_t> oldData,
                               std::span<const uint8_t> payload, std::vector<uint8_t> *newData);

// The whole apply of a difference file held in memory.
rtpatch::ApplyCode ApplyInMemory(std::span<const uint8_t> differenceFile,
                                 std::span<const uint8_t> oldData, std::vector<uint8_t> *newData,
                                 ChecksumCheck check = ChecksumCheck::kVerify);

// The entry name of a difference file held in memory.
rtpatch::ApplyCode ListInMemory(std::span<const uint8_t> differenceFile, String *entryName,
                                ChecksumCheck check = ChecksumCheck::kVerify);

}  // namespace nol::diff
