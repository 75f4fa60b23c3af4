// The channel index: what a writer produces a reader takes back unchanged, and what a reader
// refuses (malformed, oversized, of the wrong type, paths that leave the channel).
#include "channel/index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nol::channel {
namespace {

std::span<const uint8_t> Bytes(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

Sha256 Filled(uint8_t value) {
    Sha256 digest{};
    digest.fill(value);
    return digest;
}

ChannelIndex Sample() {
    ChannelIndex index;
    index.channel = "acme-rules";
    index.serial = 42;
    index.published = 1749376800;  // 2025-06-08T10:00:00Z
    index.expires = index.published + 7 * 86400;
    index.latest.digest = "f39189135710b4eff829389a963d9949";
    index.latest.files = {{"rules.cf", 1234, Filled(1)}, {"senders.txt", 99, Filled(2)}};
    index.updates = {
        {"00112233445566778899aabbccddeeff", index.latest.digest, "updates/a.diff", 77, Filled(3)},
        {"0011", index.latest.digest, "updates/b.diff", 78, Filled(4)}};
    index.whole = WholeRelease{"releases/42-f391", index.latest.files};
    return index;
}

std::string SampleText() {
    std::string error;
    const auto text = FormatIndex(Sample(), &error);
    EXPECT_TRUE(text) << error;
    return text.value_or("");
}

TEST(ChannelIndex, WhatIsWrittenReadsBackTheSame) {
    std::string error;
    const std::string text = SampleText();
    const auto index = ParseIndex(Bytes(text), &error);
    ASSERT_TRUE(index) << error;
    const ChannelIndex expected = Sample();
    EXPECT_EQ(index->channel, expected.channel);
    EXPECT_EQ(index->serial, 42u);
    EXPECT_EQ(index->published, expected.published);
    EXPECT_EQ(index->expires, expected.expires);
    EXPECT_EQ(index->latest.digest, expected.latest.digest);
    ASSERT_EQ(index->latest.files.size(), 2u);
    EXPECT_EQ(index->latest.files[1].name, "senders.txt");
    EXPECT_EQ(index->latest.files[1].sha256, Filled(2));
    ASSERT_EQ(index->updates.size(), 2u);
    EXPECT_EQ(index->updates[1].from, "0011");
    EXPECT_EQ(index->updates[0].size, 77u);
    ASSERT_TRUE(index->whole);
    EXPECT_EQ(index->whole->path, "releases/42-f391");
    EXPECT_NE(text.find("\"published\": \"2025-06-08T10:00:00Z\""), std::string::npos) << text;
    EXPECT_EQ(UpdateFrom(*index, "0011"), &index->updates[1]);
    EXPECT_EQ(UpdateFrom(*index, "0012"), nullptr);
}

// One change to the sample's JSON that a reader must refuse, and the words it must say.
struct Refused {
    const char *what;
    std::function<void(nlohmann::json &)> change;
    const char *message;
};

TEST(ChannelIndex, RefusesWhatIsNotAnIndex) {
    using J = nlohmann::json;
    const std::vector<Refused> cases = {
        {"another format", [](J &j) { j["format"] = 2; }, "format 2"},
        {"a format as text", [](J &j) { j["format"] = "1"; }, "format: not a whole number"},
        {"no serial", [](J &j) { j.erase("serial"); }, "\"serial\" is missing"},
        {"a negative serial", [](J &j) { j["serial"] = -1; }, "serial: not a whole number"},
        {"a fractional serial", [](J &j) { j["serial"] = 1.5; }, "serial: not a whole number"},
        {"a serial beyond 2^53", [](J &j) { j["serial"] = uint64_t{1} << 60; }, "serial:"},
        {"a bad channel name", [](J &j) { j["channel"] = "a b"; }, "channel: not a channel"},
        {"a bad time", [](J &j) { j["expires"] = "2025-02-30T00:00:00Z"; }, "expires:"},
        {"expiry before publication", [](J &j) { j["expires"] = "2000-01-01T00:00:00Z"; },
         "earlier than"},
        {"an upper-case digest", [](J &j) { j["latest"]["digest"] = "ABCD"; }, "latest.digest"},
        {"an odd digest", [](J &j) { j["latest"]["digest"] = "abc"; }, "latest.digest"},
        {"no files", [](J &j) { j["latest"]["files"] = J::array(); }, "at least one file"},
        {"a name with a slash", [](J &j) { j["latest"]["files"][0]["name"] = "a/b"; },
         "latest.files[0].name"},
        {"a reserved name", [](J &j) { j["latest"]["files"][0]["name"] = "~NOL_journal"; },
         "latest.files[0].name"},
        {"a device name", [](J &j) { j["whole"]["files"][1]["name"] = "nul.txt"; },
         "whole.files[1].name"},
        {"a name twice in another case", [](J &j) { j["latest"]["files"][1]["name"] = "RULES.cf"; },
         "listed twice"},
        {"a short sha256", [](J &j) { j["updates"][0]["sha256"] = "00"; }, "updates[0].sha256"},
        {"a size as text", [](J &j) { j["updates"][0]["size"] = "77"; }, "updates[0].size"},
        {"a size beyond the limit", [](J &j) { j["updates"][0]["size"] = uint64_t{1} << 41; },
         "updates[0].size"},
        {"an update into itself", [](J &j) { j["updates"][0]["from"] = j["updates"][0]["to"]; },
         "to itself"},
        {"the same pair twice", [](J &j) { j["updates"][1]["from"] = j["updates"][0]["from"]; },
         "a second difference"},
        {"an absolute path", [](J &j) { j["updates"][0]["path"] = "/etc/passwd"; }, "path"},
        {"a path going up", [](J &j) { j["updates"][0]["path"] = "a/../../x"; }, "path"},
        {"a backslash", [](J &j) { j["updates"][0]["path"] = "a\\b"; }, "path"},
        {"a drive", [](J &j) { j["whole"]["path"] = "C:/x"; }, "whole.path"},
        {"an empty step", [](J &j) { j["updates"][1]["path"] = "a//b"; }, "path"},
        {"updates as an object", [](J &j) { j["updates"] = J::object(); }, "updates: not an array"},
        {"the index as an array", [](J &j) { j = J::array({1}); }, "not an object"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        J json = J::parse(SampleText());
        c.change(json);
        std::string error;
        EXPECT_FALSE(ParseIndex(Bytes(json.dump()), &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ChannelIndex, RefusesBrokenAndOversizedText) {
    const std::string text = SampleText();
    struct Case {
        const char *what;
        std::string text;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"truncated", text.substr(0, text.size() / 2), "not valid JSON"},
        {"empty", "", "not valid JSON"},
        {"trailing bytes", text + "x", "not valid JSON"},
        {"a key twice", "{\"format\": 1, \"format\": 1}", "appears twice"},
        {"too deep", std::string(20, '[') + std::string(20, ']'), "nested deeper"},
        {"invalid UTF-8", "{\"channel\": \"\xff\"}", "not valid JSON"},
        {"too large", std::string(kMaxIndexBytes + 1, ' '), "more than"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(ParseIndex(Bytes(c.text), &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ChannelIndex, WriterRefusesWhatAReaderWould) {
    ChannelIndex index = Sample();
    index.updates[0].path = "../outside.diff";
    std::string error;
    EXPECT_FALSE(FormatIndex(index, &error));
    EXPECT_NE(error.find("updates[0].path"), std::string::npos) << error;
}

TEST(ChannelIndex, Names) {
    EXPECT_TRUE(IsChannelPath("updates/from-a-to-b.diff"));
    EXPECT_TRUE(IsChannelPath("releases/1-ab/règles.cf"));
    for (const char *bad :
         {"", "/a", "a/", "./a", "a/./b", "..", "a\\b", "c:x", "a\nb", "a./b", "a /b"}) {
        EXPECT_FALSE(IsChannelPath(bad)) << bad;
    }
    EXPECT_TRUE(IsSetFileName("règles.cf"));
    for (const char *bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a?", "a.", "a ", "CON",
                            "com1.txt", "~nol_x", "\x01"}) {
        EXPECT_FALSE(IsSetFileName(bad)) << bad;
    }
    EXPECT_TRUE(IsChannelName("acme.rules_2-x"));
    EXPECT_FALSE(IsChannelName("-x"));
    EXPECT_FALSE(IsChannelName(std::string(65, 'a')));
    EXPECT_TRUE(IsDigestText(""));
    EXPECT_FALSE(IsDigestText(std::string(34, 'a')));
}

TEST(ChannelIndex, Times) {
    EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatTime(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(ParseTime("2000-02-29T00:00:00Z"), 951782400);
    EXPECT_EQ(ParseTime("2100-02-29T00:00:00Z"), std::nullopt);
    EXPECT_EQ(ParseTime("2025-06-08 10:00:00Z"), std::nullopt);
    EXPECT_EQ(ParseTime("2025-06-08T24:00:00Z"), std::nullopt);
    for (const int64_t t : {int64_t{0}, int64_t{1749376800}, int64_t{4102444799}}) {
        EXPECT_EQ(ParseTime(FormatTime(t)), t);
    }
}

}  // namespace
}  // namespace nol::channel
