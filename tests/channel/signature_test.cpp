// Signatures in minisign's formats: what Sign makes Verify accepts, and every change after
// signing (the file, the trusted comment, the key) is refused; keys made by minisign 0.11 itself
// read and verify.
#include "channel/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nol::channel {
namespace {

std::span<const uint8_t> Bytes(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// Made with minisign 0.11 for this test alone: `minisign -G -W`, then `minisign -S -t
// "channel:x serial:1"` over the file "hello\n".
constexpr char kMinisignPublic[] =
    "untrusted comment: minisign public key F2CA055913EA5D60\n"
    "RWRgXeoTWQXK8jaLKChrzu2uRYUjTDIZf+gUzW72nS3sD03Gi35rCeGX\n";
constexpr char kMinisignSecret[] =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAYF3qE1kFyvLebB4sm9Iy1"
    "jbNUCzSSYdjmhHZl3nY45g4aEdMhm4iOjaLKChrzu2uRYUjTDIZf+gUzW72nS3sD03Gi35rCeGXAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAA=\n";
constexpr char kMinisignSignature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RURgXeoTWQXK8jwGl1+3JXwOpdtqvdaVqRlCA/IbJ6XDn4wJWTClZYGhh3A+zyMwh6VVl1JF8qlLwhb72TNxBqwoWDWG"
    "LJBQVAc=\n"
    "trusted comment: channel:x serial:1\n"
    "WMABVusYXuwYTK6QE5tt0zry2WogM3RlCuMk8W7Lf+PnGcCacPoAvVufOlpRu8Q8a7/TqM1weJL2lpZ7QmQxDQ==\n";

class Signatures : public ::testing::Test {
  protected:
    void SetUp() override {
        auto secret = GenerateSecretKey();
        ASSERT_TRUE(secret);
        secret_ = *secret;
        public_ = PublicKeyOf(secret_);
        auto signature = Sign(Bytes(message_), secret_, ChannelTrustedComment(5, "acme", 42));
        ASSERT_TRUE(signature);
        signature_ = *signature;
    }

    VerifyStatus Check(const std::string &signature, const std::string &message,
                       const PublicKey &key, std::string *error) {
        std::string comment;
        return Verify(signature, Bytes(message), key, &comment, error);
    }

    std::string message_ = "{\"format\": 1}\n";
    SecretKey secret_;
    PublicKey public_;
    std::string signature_;
};

TEST_F(Signatures, SignedIsVerifiedWithItsTrustedComment) {
    std::string comment, error;
    ASSERT_EQ(Verify(signature_, Bytes(message_), public_, &comment, &error), VerifyStatus::kOk)
        << error;
    EXPECT_EQ(comment, "timestamp:5\tchannel:acme\tserial:42");
    const TrustedFields fields = ParseTrustedComment(comment);
    EXPECT_EQ(fields.channel, "acme");
    EXPECT_EQ(fields.serial, 42u);
    EXPECT_FALSE(fields.malformed);
}

TEST_F(Signatures, EveryChangeAfterSigningIsRefused) {
    std::string error;
    EXPECT_EQ(Check(signature_, message_ + " ", public_, &error), VerifyStatus::kBadSignature);
    std::string flipped = message_;
    flipped[3] ^= 1;
    EXPECT_EQ(Check(signature_, flipped, public_, &error), VerifyStatus::kBadSignature);

    // The trusted comment changed: the global signature no longer holds.
    std::string comment = signature_;
    comment.replace(comment.find("serial:42"), 9, "serial:43");
    EXPECT_EQ(Check(comment, message_, public_, &error), VerifyStatus::kBadTrustedComment);
    EXPECT_NE(error.find("trusted comment"), std::string::npos);

    // Another key altogether, and another key that claims this key's id.
    const auto other = GenerateSecretKey();
    ASSERT_TRUE(other);
    PublicKey otherPublic = PublicKeyOf(*other);
    EXPECT_EQ(Check(signature_, message_, otherPublic, &error), VerifyStatus::kOtherKey);
    EXPECT_NE(error.find(KeyIdText(public_.id)), std::string::npos) << error;
    otherPublic.id = public_.id;
    EXPECT_EQ(Check(signature_, message_, otherPublic, &error), VerifyStatus::kBadSignature);
}

TEST_F(Signatures, MalformedSignatureFilesAreRefused) {
    const std::vector<std::string> cases = {
        "",
        signature_.substr(0, signature_.size() / 2),
        signature_.substr(signature_.find('\n') + 1),  // no untrusted comment
        signature_ + "extra line\n",
        std::string(kMaxSignatureFileBytes + 1, 'a'),
        "untrusted comment: x\nnot base64!\ntrusted comment: y\nAAAA\n",
    };
    for (const std::string &text : cases) {
        std::string error;
        EXPECT_EQ(Check(text, message_, public_, &error), VerifyStatus::kMalformed) << text;
        EXPECT_FALSE(error.empty());
    }
    // A line break in a trusted comment would end it: nothing is signed then.
    EXPECT_FALSE(Sign(Bytes(message_), secret_, "a\nb"));
    EXPECT_FALSE(Sign(Bytes(message_), secret_, std::string(kMaxTrustedCommentBytes + 1, 'c')));
}

TEST_F(Signatures, KeyFilesRoundTrip) {
    std::string error;
    const auto pub = ParsePublicKey(FormatPublicKey(public_), &error);
    ASSERT_TRUE(pub) << error;
    EXPECT_EQ(pub->key, public_.key);
    EXPECT_EQ(pub->id, public_.id);
    const std::string secretText = FormatSecretKey(secret_);
    const auto secret = ParseSecretKey(secretText, &error);
    ASSERT_TRUE(secret) << error;
    EXPECT_EQ(secret->key, secret_.key);

    // A damaged secret key is refused rather than signing with a key no one can verify.
    std::string damaged = secretText;
    const size_t at = damaged.find('\n') + 80;
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(ParseSecretKey(damaged, &error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    EXPECT_FALSE(ParsePublicKey("untrusted comment: x\nRWQ=\n", &error));
    EXPECT_FALSE(ParseSecretKey(FormatPublicKey(public_), &error));
}

TEST(MinisignFiles, ItsKeysAndSignaturesWork) {
    std::string error, comment;
    const auto pub = ParsePublicKey(kMinisignPublic, &error);
    ASSERT_TRUE(pub) << error;
    EXPECT_EQ(KeyIdText(pub->id), "F2CA055913EA5D60");
    const auto secret = ParseSecretKey(kMinisignSecret, &error);
    ASSERT_TRUE(secret) << error;
    EXPECT_EQ(PublicKeyOf(*secret).key, pub->key);

    const std::string hello = "hello\n";
    ASSERT_EQ(Verify(kMinisignSignature, Bytes(hello), *pub, &comment, &error), VerifyStatus::kOk)
        << error;
    EXPECT_EQ(ParseTrustedComment(comment).serial, 1u);
    EXPECT_EQ(ParseTrustedComment(comment).channel, "x");
    EXPECT_EQ(Verify(kMinisignSignature, Bytes("hello"), *pub, &comment, &error),
              VerifyStatus::kBadSignature);

    // What this component signs with minisign's key verifies with minisign's public key.
    const auto signature = Sign(Bytes(hello), *secret, "channel:x serial:2");
    ASSERT_TRUE(signature);
    EXPECT_EQ(Verify(*signature, Bytes(hello), *pub, &comment, &error), VerifyStatus::kOk);
}

TEST(MinisignFiles, PasswordProtectedKeysAreRefusedWithTheWayOut) {
    // The same key file with the scrypt tag minisign writes for a key with a password.
    std::string text = kMinisignSecret;
    const size_t line = text.find('\n') + 1;
    text.replace(line, 8, "RWRTY0Iy");  // "EdScB2" in base64
    std::string error;
    EXPECT_FALSE(ParseSecretKey(text, &error));
    EXPECT_NE(error.find("minisign -C -W"), std::string::npos) << error;
}

TEST(TrustedComments, Fields) {
    EXPECT_EQ(ParseTrustedComment("timestamp:1\tfile:index.json\thashed").channel, std::nullopt);
    EXPECT_TRUE(ParseTrustedComment("serial:x").malformed);
    EXPECT_TRUE(ParseTrustedComment("serial:1 serial:2").malformed);
    EXPECT_EQ(ParseTrustedComment("channel:a serial:7").serial, 7u);
}

}  // namespace
}  // namespace nol::channel
