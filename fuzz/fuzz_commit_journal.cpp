// libFuzzer target: the commit journal that recovery reads from a set's folder, over arbitrary
// bytes. What it accepts must format back to the same bytes and name only plain names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pipeline/set_commit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<nol::CommitEntry> entries;
    if (!nol::ParseJournal(text, &entries)) return 0;
    if (entries.empty() || nol::FormatJournal(entries) != text) std::abort();
    for (const nol::CommitEntry &e : entries) {
        if (!nol::IsReservedName(e.staged) || nol::IsReservedName(e.target)) std::abort();
    }
    return 0;
}
