/*
 * Writes and reads minisign's text formats for keys and signatures on top of libsodium, and the
 * channel fields carried in a trusted comment. Sign and Verify are counterparts: one signature
 * covers the BLAKE2b-512 digest of the message, and a second, global one covers the first
 * signature together with the trusted comment. The Format and Parse functions for keys share the
 * byte layouts given by the constants below, so a change to one side needs the same change in the
 * other. GenerateSecretKey, Sign and Verify ask SodiumReady before they use the library.
 */
#include "channel/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "channel/sodium_ready.h"

namespace nol::channel {
namespace {

// Both prefixes serve for writing and for recognising a line, so their closing blank is part of
// the match.
constexpr char kUntrusted[] = "untrusted comment: ";
constexpr char kTrusted[] = "trusted comment: ";
// The two-byte algorithm tags of minisign.
constexpr uint8_t kKeyAlgorithm[2] = {'E', 'd'};     // keys, and legacy signatures
// Sign writes this tag only; Verify also takes the legacy one, whose bytes equal the key tag.
constexpr uint8_t kHashedAlgorithm[2] = {'E', 'D'};  // signatures over a BLAKE2b-512 digest
constexpr uint8_t kChecksumAlgorithm[2] = {'B', '2'};
constexpr uint8_t kNoKdf[2] = {0, 0};
// Recognised only so that ParseSecretKey can explain what to do about a password; such a key is
// not read.
constexpr uint8_t kScrypt[2] = {'S', 'c'};

// Secret key file: algorithm, kdf, checksum algorithm, salt, two kdf limits, key id, key,
// checksum.
constexpr size_t kSaltBytes = 32;
// The sum is 158 bytes. The key id starts at 6 + 32 + 16 = 54, the key at 62 and the checksum at
// 126.
constexpr size_t kSecretFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + 8 + 64 + 32;
constexpr size_t kPublicFileBytes = 2 + 8 + 32;
// The sum is 74 bytes: the tag at 0, the key id at 2 and the signature itself at 10.
constexpr size_t kSignatureBytes = 2 + 8 + 64;

std::string Base64Of(std::span<const uint8_t> bytes) {
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL, which must not end up in the file: 74 bytes need
    // room for 101 characters, and 100 remain after the cut.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Exactly `expected` bytes from a base64 line.
std::optional<std::vector<uint8_t>> BytesOfBase64(std::string_view text, size_t expected) {
    // The spare bytes let a slightly long line decode and then fail the length check; a longer one
    // already fails in the decoder. Both give null.
    std::vector<uint8_t> bytes(expected + 3);
    size_t length = 0;
    const char *end = nullptr;
    // Because an end pointer is passed, the decoder can stop at a foreign character without
    // reporting an error. Comparing that pointer with the end of the text is what refuses trailing
    // blanks or other leftovers.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != expected) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The text's lines without their line ends ("\n" or "\r\n"); a last line without one counts.
std::vector<std::string_view> LinesOf(std::string_view text) {
    // The views point into the given text, which must outlive them. "a\r\nb" gives "a" and "b";
    // "a\n" gives only "a", with no empty line after it; "a\n\n" gives "a" and an empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The lines of a key file that are not comments or blank: the key is the first.
std::optional<std::string_view> KeyLine(std::string_view text) {
    // A bare key without its comment line is accepted too, and whatever follows the key line is
    // not looked at.
    for (std::string_view line : LinesOf(text)) {
        if (line.empty() || StartsWith(line, kUntrusted)) continue;
        return line;
    }
    return std::nullopt;
}

// BLAKE2b with a 32-byte result over tag, key id and key, in this order. The salt and the key
// derivation fields are not part of it.
std::array<uint8_t, 32> SecretChecksum(const SecretKey &key) {
    std::array<uint8_t, 32> checksum{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, kKeyAlgorithm, 2);
    crypto_generichash_update(&state, key.id.data(), key.id.size());
    crypto_generichash_update(&state, key.key.data(), key.key.size());
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    return checksum;
}

// Sign needs this for the trusted comment: a line break inside it would shift the lines that
// Verify finds by position.
bool IsOneLine(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

void WipeMemory(void *data, size_t size) {
    // Unlike a plain memset, sodium_memzero is not dropped by the optimizer when the memory is not
    // read again.
    if (data != nullptr && size > 0) sodium_memzero(data, size);
}

SecretKey::~SecretKey() {
    sodium_memzero(key.data(), key.size());
}

std::string KeyIdText(const KeyId &id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Runs from the last byte to the first, showing the id as a little-endian number: bytes 01 02
    // 03 04 05 06 07 08 give "0807060504030201". Testing before the decrement lets the unsigned
    // counter stop at zero.
    for (size_t i = id.size(); i-- > 0;) {
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 0xF];
    }
    return text;
}

std::optional<SecretKey> GenerateSecretKey() {
    if (!SodiumReady()) return std::nullopt;
    SecretKey secret;
    std::array<uint8_t, 32> publicHalf{};
    // The id is random, not derived from the key, so it has to be stored with both halves. The
    // public half needs no keeping, since the secret key contains it.
    randombytes_buf(secret.id.data(), secret.id.size());
    if (crypto_sign_keypair(publicHalf.data(), secret.key.data()) != 0) return std::nullopt;
    return secret;
}

PublicKey PublicKeyOf(const SecretKey &secret) {
    PublicKey key;
    key.id = secret.id;
    // This copies the second half of the secret key and computes nothing, which is why
    // ParseSecretKey checks that the halves match.
    crypto_sign_ed25519_sk_to_pk(key.key.data(), secret.key.data());
    return key;
}

std::string FormatPublicKey(const PublicKey &key) {
    std::vector<uint8_t> bytes(kKeyAlgorithm, kKeyAlgorithm + 2);
    bytes.insert(bytes.end(), key.id.begin(), key.id.end());
    bytes.insert(bytes.end(), key.key.begin(), key.key.end());
    return std::string(kUntrusted) + "minisign public key " + KeyIdText(key.id) + "\n" +
           Base64Of(bytes) + "\n";
}

std::string FormatSecretKey(const SecretKey &key) {
    std::vector<uint8_t> bytes;
    // Room for all the bytes up front keeps the vector from moving as it grows, so the wipe at the
    // end reaches the only buffer it used. The returned text still holds the key, and the caller
    // has to look after it.
    bytes.reserve(kSecretFileBytes);
    bytes.insert(bytes.end(), kKeyAlgorithm, kKeyAlgorithm + 2);
    bytes.insert(bytes.end(), kNoKdf, kNoKdf + 2);
    bytes.insert(bytes.end(), kChecksumAlgorithm, kChecksumAlgorithm + 2);
    bytes.resize(bytes.size() + kSaltBytes + 8 + 8);  // no key derivation: salt and limits zero
    bytes.insert(bytes.end(), key.id.begin(), key.id.end());
    bytes.insert(bytes.end(), key.key.begin(), key.key.end());
    const auto checksum = SecretChecksum(key);
    bytes.insert(bytes.end(), checksum.begin(), checksum.end());
    std::string text = std::string(kUntrusted) + "minisign secret key " + KeyIdText(key.id) +
                       " (not encrypted: keep this file secret)\n" + Base64Of(bytes) + "\n";
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string *error) {
    const auto line = KeyLine(text);
    const auto bytes = line ? BytesOfBase64(*line, kPublicFileBytes) : std::nullopt;
    if (!bytes) {
        *error = "not a minisign public key";
        return std::nullopt;
    }
    if (!std::equal(kKeyAlgorithm, kKeyAlgorithm + 2, bytes->begin())) {
        *error = "a public key of another algorithm than Ed25519";
        return std::nullopt;
    }
    PublicKey key;
    // After the two tag bytes come the id at 2 to 9 and the key at 10 to 41.
    std::copy_n(bytes->begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

std::optional<SecretKey> ParseSecretKey(std::string_view text, std::string *error) {
    const auto line = KeyLine(text);
    auto bytes = line ? BytesOfBase64(*line, kSecretFileBytes) : std::nullopt;
    if (!bytes) {
        *error = "not a minisign secret key";
        return std::nullopt;
    }
    // Wipes the decoded file on each return below, the successful one included. It is declared
    // after the bytes, so it is destroyed before they are freed.
    struct Wipe {
        std::vector<uint8_t> &bytes;
        ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
    } wipe{*bytes};
    const uint8_t *at = bytes->data();
    if (!std::equal(kKeyAlgorithm, kKeyAlgorithm + 2, at) ||
        !std::equal(kChecksumAlgorithm, kChecksumAlgorithm + 2, at + 4)) {
        *error = "a secret key of another algorithm than Ed25519";
        return std::nullopt;
    }
    // This has to come before the id, key and checksum are read: under a password those bytes are
    // encrypted, and the key would be reported as damaged.
    if (std::equal(kScrypt, kScrypt + 2, at + 2)) {
        *error =
            "the secret key is protected by a password, which nolpatch does not ask for; "
            "remove the password with 'minisign -C -W -s KEY' and keep the file where only "
            "the publishing account can read it";
        return std::nullopt;
    }
    if (!std::equal(kNoKdf, kNoKdf + 2, at + 2)) {
        *error = "a secret key protected in a way nolpatch does not know";
        return std::nullopt;
    }
    SecretKey key;
    const size_t idAt = 6 + kSaltBytes + 16;
    std::copy_n(at + idAt, key.id.size(), key.id.begin());
    std::copy_n(at + idAt + 8, key.key.size(), key.key.begin());
    const uint8_t *checksum = at + idAt + 8 + 64;
    const auto expected = SecretChecksum(key);
    // minisign writes a zero checksum into a key it does not encrypt.
    const bool zero = std::all_of(checksum, checksum + 32, [](uint8_t b) { return b == 0; });
    // With a zero checksum this test is skipped, and the comparison of the halves below is what
    // remains to find a damaged key.
    if (!zero && !std::equal(expected.begin(), expected.end(), checksum)) {
        *error = "the secret key is damaged (its checksum does not match)";
        return std::nullopt;
    }
    // The second half of an Ed25519 secret key is its public key: both must belong together.
    std::array<uint8_t, 32> seed{}, derived{};
    std::array<uint8_t, 64> again{};
    // The seed is the first half of the key. Deriving the pair from it again reproduces that half,
    // so a difference can only lie in the public half.
    crypto_sign_ed25519_sk_to_seed(seed.data(), key.key.data());
    crypto_sign_seed_keypair(derived.data(), again.data(), seed.data());
    const bool matches = sodium_memcmp(again.data(), key.key.data(), again.size()) == 0;
    // Both copies are wiped before the branch, so the failing return leaves none behind either.
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(again.data(), again.size());
    if (!matches) {
        *error = "the secret key is damaged (its halves do not belong together)";
        return std::nullopt;
    }
    return key;
}

std::optional<std::string> Sign(std::span<const uint8_t> message, const SecretKey &key,
                                std::string_view trustedComment) {
    // The length limit is the one Verify applies, so no signature file is written whose comment
    // Verify would refuse as too long.
    if (!SodiumReady() || !IsOneLine(trustedComment) ||
        trustedComment.size() > kMaxTrustedCommentBytes) {
        return std::nullopt;
    }
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    std::vector<uint8_t> signature(kHashedAlgorithm, kHashedAlgorithm + 2);
    signature.insert(signature.end(), key.id.begin(), key.id.end());
    // Grows the ten bytes of tag and id to 74, giving the signature its place from byte 10 on.
    signature.resize(kSignatureBytes);
    crypto_sign_detached(signature.data() + 10, nullptr, digest.data(), digest.size(),
                         key.key.data());
    // The global signature covers the signature and the trusted comment.
    std::vector<uint8_t> global(signature.begin() + 10, signature.end());
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    std::array<uint8_t, crypto_sign_BYTES> globalSignature{};
    crypto_sign_detached(globalSignature.data(), nullptr, global.data(), global.size(),
                         key.key.data());
    // Verify reads these four lines by their position, so their order is part of the format.
    return std::string(kUntrusted) + "signature from minisign secret key\n" + Base64Of(signature) +
           "\n" + kTrusted + std::string(trustedComment) + "\n" + Base64Of(globalSignature) + "\n";
}

// Checks run from the file's form to the key id, the message signature and finally the global one.
// The trusted comment is handed out only when all of them pass; on any other status it is left as
// it was.
VerifyStatus Verify(std::string_view signatureFile, std::span<const uint8_t> message,
                    const PublicKey &key, std::string *trustedComment, std::string *error) {
    auto malformed = [&](const char *what) {
        *error = std::string("the signature file is not a minisign signature: ") + what;
        return VerifyStatus::kMalformed;
    };
    if (!SodiumReady()) {
        *error = "no random source for the cryptographic library";
        return VerifyStatus::kMalformed;
    }
    if (signatureFile.size() > kMaxSignatureFileBytes) return malformed("it is too large");
    const std::vector<std::string_view> lines = LinesOf(signatureFile);
    if (lines.size() < 4 || !StartsWith(lines[0], kUntrusted)) {
        return malformed("its first line is not an untrusted comment");
    }
    const auto signature = BytesOfBase64(lines[1], kSignatureBytes);
    if (!signature) return malformed("its second line is not a signature");
    if (!StartsWith(lines[2], kTrusted))
        return malformed("its third line is not a trusted comment");
    const std::string_view comment = lines[2].substr(std::strlen(kTrusted));
    if (comment.size() > kMaxTrustedCommentBytes)
        return malformed("its trusted comment is too long");
    const auto globalSignature = BytesOfBase64(lines[3], crypto_sign_BYTES);
    if (!globalSignature) return malformed("its fourth line is not a global signature");
    // Blank lines after the fourth are tolerated, anything else there is refused.
    for (size_t i = 4; i < lines.size(); ++i) {
        if (!lines[i].empty()) return malformed("it has more than four lines");
    }

    const uint8_t *algorithm = signature->data();
    const bool hashed = std::equal(kHashedAlgorithm, kHashedAlgorithm + 2, algorithm);
    if (!hashed && !std::equal(kKeyAlgorithm, kKeyAlgorithm + 2, algorithm)) {
        return malformed("its algorithm is neither ED nor Ed");
    }
    KeyId id{};
    std::copy_n(signature->begin() + 2, id.size(), id.begin());
    // Comparing ids first lets the caller tell a wrong key from a changed file; the signature
    // check alone would report both as a mismatch.
    if (id != key.id) {
        *error = "the signature was made with the key " + KeyIdText(id) + ", not with the key " +
                 KeyIdText(key.id) + " given";
        return VerifyStatus::kOtherKey;
    }
    const uint8_t *sig = signature->data() + 10;
    int verified = 0;
    // The tag decides what was signed: the 64-byte digest of the message, or for a legacy
    // signature the message itself.
    if (hashed) {
        std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr,
                           0);
        verified = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(sig, message.data(), message.size(), key.key.data());
    }
    if (verified != 0) {
        *error = "the signature does not match the signed file (changed after signing, or damaged)";
        return VerifyStatus::kBadSignature;
    }
    // Rebuilds the bytes Sign used: the 64 signature bytes, then the comment without its prefix. A
    // comment taken from another signature fails here even though the message matched.
    std::vector<uint8_t> global(sig, sig + 64);
    global.insert(global.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(globalSignature->data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        *error = "the trusted comment of the signature was changed after signing";
        return VerifyStatus::kBadTrustedComment;
    }
    *trustedComment = std::string(comment);
    return VerifyStatus::kOk;
}

// The field names must stay the ones ParseTrustedComment looks for. For 5, "stable" and 12 the
// fields are timestamp:5, channel:stable and serial:12, separated by tabs.
std::string ChannelTrustedComment(int64_t timestamp, std::string_view channel, uint64_t serial) {
    return "timestamp:" + std::to_string(timestamp) + "\tchannel:" + std::string(channel) +
           "\tserial:" + std::to_string(serial);
}

TrustedFields ParseTrustedComment(std::string_view comment) {
    TrustedFields fields;
    size_t start = 0;
    while (start < comment.size()) {
        size_t end = comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = comment.size();
        const std::string_view field = comment.substr(start, end - start);
        // This may step one past the end, which the loop condition covers. Two separators in a row
        // give an empty field, which is ignored like any field of another name, the timestamp
        // included.
        start = end + 1;
        if (StartsWith(field, "channel:")) {
            // A repeated field counts as malformed even when both values agree, so a comment
            // cannot name two channels.
            if (fields.channel) fields.malformed = true;
            fields.channel = std::string(field.substr(8));
        } else if (StartsWith(field, "serial:")) {
            const std::string_view digits = field.substr(7);
            uint64_t value = 0;
            // Sixteen digits fit 64 bits. Longer or non-digit text still runs through the loop,
            // where unsigned arithmetic may wrap, but the result is marked malformed.
            bool number = !digits.empty() && digits.size() <= 16;
            for (const char c : digits) {
                if (c < '0' || c > '9') number = false;
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            if (!number || fields.serial) fields.malformed = true;
            // The value is stored even when malformed, so callers must look at that flag before
            // the fields, as ReadVerifiedIndex does.
            fields.serial = value;
        }
    }
    return fields;
}

}  // namespace nol::channel
