// Signatures of a channel's index, in minisign's formats, so that minisign itself can make and
// check them: Ed25519 keys (a public key text file, a secret key file that is not encrypted), and
// signature files over the BLAKE2b-512 digest of the signed file ("ED", minisign's default) with a
// trusted comment that the signature covers too. Through libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nol::channel {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
};

// An Ed25519 secret key (seed and public half, as libsodium holds it); wiped when it goes.
class SecretKey {
  public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey &other) = default;
    SecretKey &operator=(const SecretKey &other) = default;

    KeyId id{};
    std::array<uint8_t, 64> key{};
};

// Overwrites memory that held a secret so that the compiler cannot leave the store out
// (sodium_memzero).
void WipeMemory(void *data, size_t size);

// The key id as minisign prints it: the 8 bytes as one little-endian number, 16 upper-case
// hexadecimal digits.
std::string KeyIdText(const KeyId &id);

// A new key pair from the system's random source; null when there is none.
std::optional<SecretKey> GenerateSecretKey();
PublicKey PublicKeyOf(const SecretKey &secret);

// The public key file ("untrusted comment: minisign public key <ID>" and the key in base64), and
// the secret key file, unencrypted (minisign's "no password" form, -W).
std::string FormatPublicKey(const PublicKey &key);
std::string FormatSecretKey(const SecretKey &key);

// The key in a public key file's text (or the base64 line alone); null with `error` saying why.
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string *error);
// The key in an unencrypted secret key file; a password-protected one is refused with the way
// to remove the password, a damaged one (checksum, halves that do not belong together) too.
std::optional<SecretKey> ParseSecretKey(std::string_view text, std::string *error);

// Limits of a signature file and of its trusted comment (minisign's own).
inline constexpr size_t kMaxSignatureFileBytes = 8192;
inline constexpr size_t kMaxTrustedCommentBytes = 1024;

// The signature file for `message`: "ED" (over its BLAKE2b-512 digest), with the trusted comment
// (one line, at most 1024 bytes) under the global signature. Null when the comment is not one line
// or too long.
std::optional<std::string> Sign(std::span<const uint8_t> message, const SecretKey &key,
                                std::string_view trustedComment);

enum class VerifyStatus {
    kOk,
    kMalformed,         // not a minisign signature file
    kOtherKey,          // made with another key (its id differs from the public key's)
    kBadSignature,      // the message is not the one signed (or the signature is damaged)
    kBadTrustedComment  // the trusted comment was changed after signing
};

// Checks `signatureFile` over `message` with `key`: the signature (ED, or minisign's legacy Ed
// over the message itself), then the global signature over the signature and the trusted
// comment. On kOk `trustedComment` holds the comment. `error` says what failed, in one line.
VerifyStatus Verify(std::string_view signatureFile, std::span<const uint8_t> message,
                    const PublicKey &key, std::string *trustedComment, std::string *error);

// The trusted comment of a channel's index: "timestamp:<seconds>\tchannel:<name>\tserial:<n>",
// minisign's tab-separated fields.
std::string ChannelTrustedComment(int64_t timestamp, std::string_view channel, uint64_t serial);

// The channel and serial fields of a trusted comment, where it has them.
struct TrustedFields {
    std::optional<std::string> channel;
    std::optional<uint64_t> serial;
    bool malformed = false;  // a field given twice, or a serial that is no number
};
TrustedFields ParseTrustedComment(std::string_view comment);

}  // namespace nol::channel
