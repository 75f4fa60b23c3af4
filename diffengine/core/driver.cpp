// nol-delta-core: runs the delta core on whole files, for benchmark scripts and experiments.
//   nol-delta-core build OLD NEW PATCH [--option N]   (N: bit 0 turns switch A off, bit 1 B)
//   nol-delta-core apply OLD PATCH OUT
// The patch file is the new size as a varint followed by the payload; the real engine keeps
// the size in its own container instead. Files are mapped, so the driver adds no copies.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/delta.h"
#include "diffengine/core/huge_buffer.h"

namespace {

// A whole file mapped read-only; empty files map to an empty span.
class MappedFile {
  public:
    MappedFile() = default;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    ~MappedFile() {
        if (addr_ != nullptr) munmap(addr_, size_);
    }

    bool Open(const char *path) {
        int fd = open(path, O_RDONLY);
        if (fd < 0) return false;
        struct stat st {};
        bool ok = fstat(fd, &st) == 0;
        size_ = ok ? static_cast<size_t>(st.st_size) : 0;
        if (ok && size_ != 0) {
            addr_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            ok = addr_ != MAP_FAILED;
            if (!ok) addr_ = nullptr;
        }
        close(fd);
        return ok;
    }

    std::span<const uint8_t> Bytes() const {
        return {static_cast<const uint8_t *>(addr_), addr_ ? size_ : 0};
    }

  private:
    void *addr_ = nullptr;
    size_t size_ = 0;
};

// The output file, mapped writable at its final size so that decoding writes straight into it.
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() {
        if (addr_ != nullptr) munmap(addr_, size_);
        if (fd_ >= 0) close(fd_);
    }

    bool Create(const char *path, size_t size) {
        // A new file rather than a truncated one: ext4 flushes a truncated-and-rewritten file
        // on close.
        unlink(path);
        fd_ = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
        size_ = size;
        if (size == 0) return true;
        addr_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (addr_ == MAP_FAILED) {
            addr_ = nullptr;
            return false;
        }
        return true;
    }

    std::span<uint8_t> Bytes() const { return {static_cast<uint8_t *>(addr_), addr_ ? size_ : 0}; }

    bool Finish() {
        bool ok = addr_ == nullptr || munmap(addr_, size_) == 0;
        addr_ = nullptr;
        ok = close(fd_) == 0 && ok;
        fd_ = -1;
        return ok;
    }

  private:
    int fd_ = -1;
    void *addr_ = nullptr;
    size_t size_ = 0;
};

bool WriteFd(const char *path, const uint8_t *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == size;
}

bool WriteWhole(const char *path, const uint8_t *data, size_t size) {
    OutputFile out;
    if (!out.Create(path, size)) return false;
    if (size != 0) std::memcpy(out.Bytes().data(), data, size);
    return out.Finish();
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
    MappedFile oldFile, newFile;
    if (!oldFile.Open(oldPath) || !newFile.Open(newPath)) {
        std::fprintf(stderr, "cannot read input\n");
        return 1;
    }
    std::span<const uint8_t> oldData = oldFile.Bytes(), newData = newFile.Bytes();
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
    MappedFile oldFile, patchFile;
    if (!oldFile.Open(oldPath) || !patchFile.Open(patchPath)) {
        std::fprintf(stderr, "cannot read input\n");
        return 1;
    }
    nol::delta::ByteReader reader(patchFile.Bytes());
    size_t newSize = 0;
    if (!reader.ReadLength(uint64_t{1} << 40, &newSize)) {
        std::fprintf(stderr, "corrupt patch\n");
        return 1;
    }
    nol::delta::HugeBuffer<uint8_t> out;
    out.Allocate(newSize);
    nol::delta::Status s =
        nol::delta::Decode(oldFile.Bytes(), reader.Rest(), std::span<uint8_t>(out.data(), newSize));
    if (s != nol::delta::Status::kOk) {
        std::fprintf(stderr, "apply failed: %s\n", StatusText(s));
        return 1;
    }
    if (!WriteFd(outPath, out.data(), newSize)) {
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
        if (argc == 7 && (std::strcmp(argv[5], "--option") == 0 || std::strcmp(argv[5], "--options") == 0)) {
            options = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 0));
        } else if (argc != 5) {
            return Usage();
        }
        return Build(argv[2], argv[3], argv[4], options);
    }
    if (argc == 5 && std::strcmp(argv[1], "apply") == 0) return Apply(argv[2], argv[3], argv[4]);
    return Usage();
}
