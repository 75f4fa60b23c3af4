// nol-delta-core: runs the delta core on whole files, for benchmark scripts and experiments.
//   nol-delta-core build OLD NEW PATCH [--options N]   (N: bit 0 turns switch A off, bit 1 B)
//   nol-delta-core apply OLD PATCH OUT
// The patch file is the new size as a varint followed by the payload; the real engine keeps
// the size in its own container instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/delta.h"

namespace {

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

bool ReadWhole(const char *path, std::vector<uint8_t> *data) {
    File f(std::fopen(path, "rb"));
    if (!f) return false;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
    data->resize(static_cast<size_t>(size));
    return std::fread(data->data(), 1, data->size(), f.get()) == data->size();
}

bool WriteWhole(const char *path, const uint8_t *data, size_t size) {
    File f(std::fopen(path, "wb"));
    if (!f) return false;
    if (size != 0 && std::fwrite(data, 1, size, f.get()) != size) return false;
    return std::fclose(f.release()) == 0;
}

const char *StatusText(nol::delta::Status s) {
    switch (s) {
        case nol::delta::Status::kOk: return "ok";
        case nol::delta::Status::kCancelled: return "cancelled";
        case nol::delta::Status::kOutOfMemory: return "out of memory";
        case nol::delta::Status::kCorrupt: return "corrupt patch";
    }
    return "?";
}

int Build(const char *oldPath, const char *newPath, const char *patchPath, unsigned options) {
    std::vector<uint8_t> oldData, newData;
    if (!ReadWhole(oldPath, &oldData) || !ReadWhole(newPath, &newData)) {
        std::fprintf(stderr, "cannot read input\n");
        return 1;
    }
    nol::delta::EncodeOptions opt;
    opt.switchA = (options & 1) == 0;
    opt.switchB = (options & 2) == 0;
    std::vector<uint8_t> payload;
    nol::delta::Status s = nol::delta::Encode(oldData, newData, opt, {}, &payload);
    if (s != nol::delta::Status::kOk) {
        std::fprintf(stderr, "build failed: %s\n", StatusText(s));
        return 1;
    }
    std::vector<uint8_t> file;
    nol::delta::AppendVarint(&file, newData.size());
    file.insert(file.end(), payload.begin(), payload.end());
    if (!WriteWhole(patchPath, file.data(), file.size())) {
        std::fprintf(stderr, "cannot write %s\n", patchPath);
        return 1;
    }
    return 0;
}

int Apply(const char *oldPath, const char *patchPath, const char *outPath) {
    std::vector<uint8_t> oldData, file;
    if (!ReadWhole(oldPath, &oldData) || !ReadWhole(patchPath, &file)) {
        std::fprintf(stderr, "cannot read input\n");
        return 1;
    }
    nol::delta::ByteReader reader(file);
    size_t newSize = 0;
    if (!reader.ReadLength(uint64_t{1} << 40, &newSize)) {
        std::fprintf(stderr, "corrupt patch\n");
        return 1;
    }
    std::unique_ptr<uint8_t[]> out(new uint8_t[newSize ? newSize : 1]);
    std::span<uint8_t> newData(out.get(), newSize);
    nol::delta::Status s = nol::delta::Decode(oldData, reader.Rest(), newData);
    if (s != nol::delta::Status::kOk) {
        std::fprintf(stderr, "apply failed: %s\n", StatusText(s));
        return 1;
    }
    if (!WriteWhole(outPath, out.get(), newSize)) {
        std::fprintf(stderr, "cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: nol-delta-core build OLD NEW PATCH [--options N]\n"
                 "       nol-delta-core apply OLD PATCH OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 5 && std::strcmp(argv[1], "build") == 0) {
        unsigned options = 0;
        if (argc == 7 && std::strcmp(argv[5], "--options") == 0) {
            options = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 0));
        } else if (argc != 5) {
            return Usage();
        }
        return Build(argv[2], argv[3], argv[4], options);
    }
    if (argc == 5 && std::strcmp(argv[1], "apply") == 0) return Apply(argv[2], argv[3], argv[4]);
    return Usage();
}
