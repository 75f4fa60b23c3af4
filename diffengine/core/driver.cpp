// nol-delta-core: runs the delta core on whole files, for benchmark scripts and experiments.
//   nol-delta-core build OLD NEW PATCH [--option N]
//     (N: bit 0 turns the thorough matcher off, bit 1 the strong entropy stage)
//   nol-delta-core apply OLD PATCH OUT
// The patch file is the new size as a varint followed by the payload; the real engine keeps
// the size in its own container instead. Files are mapped through the platform layer, so the
// driver adds no copies and makes no operating-system call of its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/checked_reader.h"
#include "diffengine/core/delta.h"
#include "platform/platform.h"
#include "platform/string.h"
#include "platform/utf.h"

namespace {

using nol::platform::MappedFile;

// Command-line paths are UTF-8; the platform layer takes UTF-16 (through its one codec).
nol::String FromUtf8(const char *utf8) {
    return nol::platform::Utf8ToUtf16Lenient(utf8);
}

bool OpenInput(const char *path, MappedFile *file) {
    return file->OpenForReading(FromUtf8(path).c_str());
}

std::span<const uint8_t> Bytes(const MappedFile &file) {
    return {file.data(), file.size()};
}

// The output replaces whatever was at its path; it is created new, then mapped at its final
// size so that decoding writes straight into it.
bool CreateOutput(const char *path, size_t size, MappedFile *file) {
    const nol::String wide = FromUtf8(path);
    nol::platform::DeleteFile(wide.c_str());
    return file->CreateForWriting(wide.c_str(), size);
}

const char *StatusText(nol::delta::Status s) {
    switch (s) {
        case nol::delta::Status::kOk:
            return "ok";
        case nol::delta::Status::kCancelled:
            return "cancelled";
        case nol::delta::Status::kOutOfMemory:
            return "out of memory";
        case nol::delta::Status::kCorrupt:
            return "corrupt patch";
    }
    return "?";
}

int Build(const char *oldPath, const char *newPath, const char *patchPath, unsigned options) {
    // The encoder's freed streams and tables would otherwise stay in the worker threads' heaps.
    nol::platform::ReturnLargeBlocksAtOnce();
    MappedFile oldFile, newFile;
    if (!OpenInput(oldPath, &oldFile) || !OpenInput(newPath, &newFile)) {
        std::fprintf(stderr, "cannot read input\n");
        return 1;
    }
    std::span<const uint8_t> oldData = Bytes(oldFile), newData = Bytes(newFile);
    nol::delta::EncodeOptions opt;
    opt.thoroughMatcher = (options & 1) == 0;
    opt.strongEntropy = (options & 2) == 0;
    std::vector<uint8_t> payload;
    nol::delta::Status s = nol::delta::Encode(oldData, newData, opt, {}, &payload);
    if (s != nol::delta::Status::kOk) {
        std::fprintf(stderr, "build failed: %s\n", StatusText(s));
        return 1;
    }
    std::vector<uint8_t> file;
    nol::AppendVarint(&file, newData.size());
    file.insert(file.end(), payload.begin(), payload.end());
    MappedFile out;
    bool written = CreateOutput(patchPath, file.size(), &out);
    if (written && !file.empty()) std::memcpy(out.writableData(), file.data(), file.size());
    written = out.Close() && written;
    if (!written) {
        std::fprintf(stderr, "cannot write %s\n", patchPath);
        return 1;
    }
    return 0;
}

int Apply(const char *oldPath, const char *patchPath, const char *outPath) {
    MappedFile oldFile, patchFile;
    if (!OpenInput(oldPath, &oldFile) || !OpenInput(patchPath, &patchFile)) {
        std::fprintf(stderr, "cannot read input\n");
        return 1;
    }
    nol::CheckedReader reader(Bytes(patchFile));
    uint64_t newSize = 0;
    if (!reader.ReadVarint(uint64_t{1} << 40, &newSize)) {
        std::fprintf(stderr, "corrupt patch\n");
        return 1;
    }
    MappedFile out;
    if (!CreateOutput(outPath, newSize, &out)) {
        std::fprintf(stderr, "cannot write %s\n", outPath);
        return 1;
    }
    nol::delta::Status s = nol::delta::Decode(Bytes(oldFile), reader.Rest(),
                                              std::span<uint8_t>(out.writableData(), newSize));
    if (s != nol::delta::Status::kOk) {
        out.Close();
        nol::platform::DeleteFile(FromUtf8(outPath).c_str());
        std::fprintf(stderr, "apply failed: %s\n", StatusText(s));
        return 1;
    }
    if (!out.Close()) {
        std::fprintf(stderr, "cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: nol-delta-core build OLD NEW PATCH [--option N]\n"
                 "       nol-delta-core apply OLD PATCH OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 5 && std::strcmp(argv[1], "build") == 0) {
        unsigned options = 0;
        if (argc == 7 &&
            (std::strcmp(argv[5], "--option") == 0 || std::strcmp(argv[5], "--options") == 0)) {
            options = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 0));
        } else if (argc != 5) {
            return Usage();
        }
        return Build(argv[2], argv[3], argv[4], options);
    }
    if (argc == 5 && std::strcmp(argv[1], "apply") == 0) return Apply(argv[2], argv[3], argv[4]);
    return Usage();
}
