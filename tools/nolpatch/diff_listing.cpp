#include "tools/nolpatch/diff_listing.h"

#include <cstring>

#include "engine/rtpatch_adapter.h"
#include "tools/nolpatch/file_system.h"

namespace nolcli {

int32_t ListOldFiles(const std::string &engineFolder, const String &diff, HostReporter &reporter,
                     std::vector<std::string> *names) {
    // On failure the caller finds an empty list, not names from an earlier call.
    names->clear();
    const String folder = nol::platform::Utf8ToUtf16Lenient(AbsolutePath(engineFolder));
    nol::RtPatchAdapter adapter(&HostReporter::Callback, &reporter, folder.c_str());
    std::vector<nol::String> listed;
    const bool listedAny = adapter.getFilenameFromDiffEntry(diff.c_str(), &listed);
    // Tested before the return value, so that a specific stored code wins over ERR_GENERIC.
    if (adapter.errorCode() != ERR_SUCCESS) return adapter.errorCode();
    // No engine (nothing stored) or a file that names no old files.
    if (!listedAny) return ERR_GENERIC;
    if (listed.empty()) return ERR_DIFF_NOT_VALID;
    for (const nol::String &name : listed) names->push_back(Utf16ToUtf8(name));
    return ERR_SUCCESS;
}

std::optional<uint64_t> NewJoinedSize(const std::string &diffPath) {
    bool missing = false;
    std::string error;
    // Magic, version, header size, options, old size, old hash, new size: within 40 bytes.
    std::error_code ec;
    const uint64_t size = fs::file_size(PathOf(diffPath), ec);
    if (ec || size < 40 || size > (uint64_t{1} << 32)) return std::nullopt;
    const auto bytes = ReadWholeFile(diffPath, size + 1, &missing, &error);
    if (!bytes || bytes->size() < 40 || std::memcmp(bytes->data(), "NOLD", 4) != 0 ||
        (*bytes)[4] != 2) {
        return std::nullopt;
    }
    size_t at = 5;
    auto varint = [&]() -> std::optional<uint64_t> {
        uint64_t value = 0;
        for (int shift = 0; shift < 35 && at < bytes->size(); shift += 7) {
            const uint8_t byte = (*bytes)[at++];
            value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    };
    if (!varint()) return std::nullopt;  // the header's size
    ++at;                                // options
    if (!varint()) return std::nullopt;  // the old file's size
    at += 16;                            // its hash
    return at < bytes->size() ? varint() : std::nullopt;
}

}  // namespace nolcli
