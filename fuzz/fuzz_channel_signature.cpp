// libFuzzer target: the readers of minisign's files over arbitrary bytes: a signature file
// checked against a fixed message and key, and the input read as a public and a secret key file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace nol::channel;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // The key of the seed signatures (minisign's test key of tests/channel/signature_test.cpp).
    static const PublicKey key = [] {
        std::string error;
        return ParsePublicKey("RWRgXeoTWQXK8jaLKChrzu2uRYUjTDIZf+gUzW72nS3sD03Gi35rCeGX", &error)
            .value_or(PublicKey{});
    }();
    static const std::string message = "hello\n";
    std::string comment, error;
    const VerifyStatus status =
        Verify(text, {reinterpret_cast<const uint8_t *>(message.data()), message.size()}, key,
               &comment, &error);
    if (status != VerifyStatus::kOk && error.empty()) std::abort();
    if (status == VerifyStatus::kOk) (void)ParseTrustedComment(comment);
    (void)ParsePublicKey(text, &error);
    (void)ParseSecretKey(text, &error);
    return 0;
}
