// libFuzzer target: the channel index reader over arbitrary bytes. Whatever it accepts, the
// writer must write again and the reader read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channel/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    const auto index = nol::channel::ParseIndex({data, size}, &error);
    if (!index) {
        if (error.empty()) std::abort();
        return 0;
    }
    const auto text = nol::channel::FormatIndex(*index, &error);
    if (!text) std::abort();
    const auto again = nol::channel::ParseIndex(
        {reinterpret_cast<const uint8_t *>(text->data()), text->size()}, &error);
    if (!again || again->serial != index->serial || again->channel != index->channel ||
        again->updates.size() != index->updates.size() ||
        again->latest.files.size() != index->latest.files.size() ||
        again->whole.has_value() != index->whole.has_value()) {
        std::abort();
    }
    return 0;
}
