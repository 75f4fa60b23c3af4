// libFuzzer target: the "!CRYPT!" key-text decoder over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protection/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A buffer of exactly the text's size, so that any write past its NUL is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t length = std::strlen(text.data());
    const int32_t decoded = nol::DecodeKeyText(text.data());
    // The decoded text is never longer than the text that held it, and ends in a NUL there.
    if (decoded < 0 || static_cast<size_t>(decoded) > length || text[decoded] != '\0') {
        std::abort();
    }
    return 0;
}
