// pack and unpack: one pattern file, or every file of a folder, between its plain and its
// encrypted form, the same conversion the library makes for every file of a set.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "protection/cipher.h"
#include "protection/container.h"
#include "tools/nolpatch/commands.h"
#include "tools/nolpatch/exit_status.h"
#include "tools/nolpatch/file_system.h"
#include "tools/nolpatch/host_reporter.h"

namespace nolcli {
namespace {

// Lengths inside a pattern file are 32-bit signed.
constexpr uint64_t kSizeLimit = uint64_t{1} << 31;

// The result code of a failed container conversion, as the library stores it for a file of
// the set at hand.
int32_t ResultOfCryptCode(int32_t rc) {
    if (rc == nol::CRYPT_NO_MEMORY) return ERR_OUT_OF_MEMORY;
    if (rc == nol::CRYPT_ZIP_FAILED) return ERR_GENERIC;
    return ERR_SOURCE_NOT_VALID;
}

void Mask(uint8_t *bytes, size_t count) {
    const uint8_t mask = nol::PlainMask();
    for (size_t i = 0; i < count; ++i) bytes[i] ^= mask;
}

int Convert(const std::string &source, const std::string &target, bool encrypt, Console &console);

// Every regular file of the folder `source` into the folder `target` under its own name, each
// replaced as a whole: a release folder packed in one run. `target` is made when it is missing
// (and removed again when the run fails); a sub-folder or anything else that is not a regular
// file is refused before any file is written.
int ConvertFolder(const std::string &source, const std::string &target, bool encrypt,
                  Console &console) {
    const char *what = encrypt ? "pack" : "unpack";
    const std::string inRole = encrypt ? "PLAIN" : "ENCRYPTED";
    const std::string outRole = encrypt ? "ENCRYPTED" : "PLAIN";
    const std::string named = inRole + " '" + source + "'";
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(PathOf(source), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = Utf8Of(it->path().filename());
        std::error_code kind;
        if (!it->is_regular_file(kind)) {
            return ReportRefusal(console, what,
                                 {named + " holds '" + name +
                                      "', which is not a regular file; a folder is converted "
                                      "file by file, without sub-folders",
                                  ERR_BAD_PARAMETERS});
        }
        names.push_back(name);
    }
    if (ec) {
        return ReportRefusal(console, what,
                             {named + ": cannot be read: " + ec.message(), ERR_SOURCE_NOT_VALID});
    }
    if (names.empty()) {
        return ReportRefusal(console, what, {named + ": an empty folder", ERR_SOURCE_NOT_EXIST});
    }
    std::sort(names.begin(), names.end());
    const std::string outNamed = outRole + " '" + target + "'";
    CreatedPath created;
    std::string error;
    switch (KindOf(target)) {
        case PathKind::kFolder:
            if (SameEntry(source, target)) {
                return ReportRefusal(
                    console, what,
                    {outNamed + " is " + named + "; the converted files go to another folder",
                     ERR_BAD_PARAMETERS});
            }
            break;
        case PathKind::kMissing:
            if (!created.CreateFolder(target, &error)) {
                return ReportRefusal(console, what, {outRole + " " + error, ERR_DISK_ACCESS});
            }
            break;
        default:
            return ReportRefusal(
                console, what,
                {outNamed + ": not a folder; " + named + " is a folder, so the output is one too",
                 ERR_BAD_PARAMETERS});
    }
    for (const std::string &name : names) {
        const int status = Convert(Utf8Of(PathOf(source) / PathOf(name)),
                                   Utf8Of(PathOf(target) / PathOf(name)), encrypt, console);
        if (status != 0) return status;  // its closing line names the file
    }
    created.Keep();
    console.Diagnostic(std::string(encrypt ? "packed " : "unpacked ") +
                       std::to_string(names.size()) + (names.size() == 1 ? " file" : " files") +
                       " from '" + source + "' into '" + target + "'");
    return 0;
}

// Reads `source`, converts it and writes `target` as a whole.
int Convert(const std::string &source, const std::string &target, bool encrypt, Console &console) {
    const char *what = encrypt ? "pack" : "unpack";
    if (source != "-" && KindOf(source) == PathKind::kFolder) {
        return ConvertFolder(source, target, encrypt, console);
    }
    const std::string inRole = encrypt ? "PLAIN" : "ENCRYPTED";
    const std::string outRole = encrypt ? "ENCRYPTED" : "PLAIN";
    const std::string named = inRole + " '" + source + "'";
    Output output;
    std::string error;
    if (!output.Prepare(target, outRole, true, encrypt ? Content::kEncrypted : Content::kDecrypted,
                        &error)) {
        return ReportRefusal(console, what, {error, ERR_DISK_ACCESS});
    }
    bool missing = false;
    std::optional<std::vector<uint8_t>> input = ReadWholeFile(source, kSizeLimit, &missing, &error);
    if (!input) {
        return ReportRefusal(
            console, what,
            {inRole + " " + error, missing ? ERR_SOURCE_NOT_EXIST : ERR_SOURCE_NOT_VALID});
    }
    // An empty plain file packs into a valid pattern file with empty content; an empty file is
    // never an encrypted pattern file.
    if (!encrypt && input->empty()) {
        return ReportRefusal(
            console, what,
            {named + ": an empty file, not an encrypted pattern file", ERR_SOURCE_NOT_VALID});
    }
    if (encrypt) Mask(input->data(), input->size());
    nol::UniqueBytes converted;
    uint32_t length = 0;
    const int32_t rc = nol::CryptPatternBuffer(input->data(), static_cast<int32_t>(input->size()),
                                               &converted, &length, encrypt ? 1 : 0);
    if (rc != nol::CRYPT_OK) {
        return ReportRefusal(
            console, what,
            {named + " " + ContainerCodeText(rc) + " (container code " + std::to_string(rc) + ")",
             ResultOfCryptCode(rc)});
    }
    std::vector<uint8_t> bytes(converted.get(), converted.get() + length);
    converted.reset();
    if (!encrypt) Mask(bytes.data(), bytes.size());
    if (!output.WriteAndCommit(bytes, &error)) {
        return ReportRefusal(console, what, {error, ERR_DISK_ACCESS});
    }
    return 0;
}

}  // namespace

int RunPack(const CommandLine &line, Console &console) {
    return Convert(line.operands[0], line.operands[1], true, console);
}

int RunUnpack(const CommandLine &line, Console &console) {
    return Convert(line.operands[0], line.operands[1], false, console);
}

}  // namespace nolcli
