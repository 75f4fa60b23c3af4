// libFuzzer target: the commit journal that recovery reads from a set's folder, over arbitrary
// bytes. What it accepts must format back to the same bytes (a journal of the first format: to
// one that reads back the same) and name only plain names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/set_commit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    nol::Journal journal;
    if (!nol::ParseJournal(text, &journal)) return 0;
    const std::string again = nol::FormatJournal(journal);
    const bool current = text.substr(0, 22) == "nolpatch set commit 2\n";
    if (journal.entries.empty() || (current && again != text)) std::abort();
    nol::Journal reread;
    if (!nol::ParseJournal(again, &reread) || nol::FormatJournal(reread) != again) std::abort();
    for (const nol::CommitEntry &e : journal.entries) {
        if (nol::IsReservedName(e.target)) std::abort();
        if (!e.staged.empty() && !nol::IsReservedName(e.staged)) std::abort();
        if (!e.kept.empty() && !nol::IsReservedName(e.kept)) std::abort();
    }
    return 0;
}
