/*
 * Turns values into JSON text in memory. Each `Add` overload formats its value and hands it to
 * `AddRaw`, which stores a finished "key: value" text in `members_`; `Text` then joins these in
 * the order added. Strings and keys go through `JsonString`, which repairs the UTF-8 first and
 * escapes afterwards. Nesting works by passing the text of a finished object or array on as a
 * value.
 */
#include "tools/nolpatch/json.h"

#include <cstdio>

#include "tools/nolpatch/text_codec.h"

namespace nolcli {

std::string JsonString(std::string_view text) {
    const std::string valid = ValidUtf8(text);
    std::string out = "\"";
    for (const char c : valid) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

JsonObject &JsonObject::Add(std::string_view key, std::string_view text) {
    return AddRaw(key, JsonString(text));
}

JsonObject &JsonObject::Add(std::string_view key, int64_t number) {
    return AddRaw(key, std::to_string(number));
}

JsonObject &JsonObject::Add(std::string_view key, uint64_t number) {
    return AddRaw(key, std::to_string(number));
}

JsonObject &JsonObject::Add(std::string_view key, bool value) {
    return AddRaw(key, value ? "true" : "false");
}

JsonObject &JsonObject::Add(std::string_view key, const std::vector<std::string> &texts) {
    std::vector<std::string> values;
    values.reserve(texts.size());
    for (const auto &text : texts) values.push_back(JsonString(text));
    return AddRaw(key, JsonArray(values));
}

// `json` goes in unchecked, so it must be well-formed already. A key added twice appears twice.
JsonObject &JsonObject::AddRaw(std::string_view key, std::string json) {
    members_.push_back(JsonString(key) + ": " + std::move(json));
    return *this;
}

std::string JsonObject::Text() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) out += (i ? ", " : "") + members_[i];
    return out + "}";
}

std::string JsonArray(const std::vector<std::string> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
    return out + "]";
}

}  // namespace nolcli
