// Decodes hostile delta payloads. Input layout: 3 bytes new size (capped at 1 MiB), 3 bytes
// old size, the old bytes, then the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diffengine/core/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    size_t newSize = (data[0] | data[1] << 8 | data[2] << 16) & 0xFFFFF;
    size_t oldSize = data[3] | data[4] << 8 | data[5] << 16;
    data += 6;
    size -= 6;
    if (oldSize > size) oldSize = size;
    std::span<const uint8_t> oldData(data, oldSize);
    std::span<const uint8_t> payload(data + oldSize, size - oldSize);
    std::vector<uint8_t> out(newSize);
    (void)nol::delta::Decode(oldData, payload, out);
    return 0;
}
