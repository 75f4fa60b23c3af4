// Decrypts arbitrary bytes as an encrypted pattern file. The cipher scrambles whatever the fuzzer
// mutates, so the input is also enciphered as the archive of a well-formed container: that way
// mutations reach the zip reader and the extraction behind it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protection/cipher.h"
#include "protection/container.h"

namespace {

void Decrypt(const uint8_t *data, size_t size) {
    nol::UniqueBytes out;
    uint32_t length = 0;
    const int32_t code =
        nol::CryptPatternBuffer(data, static_cast<int32_t>(size), &out, &length, 0);
    if (code == nol::CRYPT_OK) {
        if (!out || out.get()[length] != 0) __builtin_trap();
    } else if (out || length != 0) {
        __builtin_trap();
    }
}

std::vector<uint8_t> ContainerAround(const uint8_t *archive, size_t size) {
    constexpr size_t kPrefix = 1025;
    const size_t padded = (size + 7) / 8 * 8;
    std::vector<uint8_t> container(kPrefix + padded, 0);
    container[0] = 1;
    container[1] = 1;
    container[1024] = static_cast<uint8_t>(size % 8);
    std::memcpy(container.data() + kPrefix, archive, size);
    char a[256] = {}, b[256] = {};
    nol::PreparePatternKey(a, b);
    nol::CipherBlocks(container.data() + kPrefix, container.data() + kPrefix, padded / 8, 0);
    return container;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (size_t{1} << 24)) return 0;
    Decrypt(data, size);
    const std::vector<uint8_t> container = ContainerAround(data, size);
    Decrypt(container.data(), container.size());
    return 0;
}
