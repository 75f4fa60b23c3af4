// The few JSON documents the tool writes with --json: one object or array, built in memory and
// printed once, so that a failure never leaves half a document on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolcli {

// A JSON string literal for `text`; ill-formed UTF-8 becomes U+FFFD.
std::string JsonString(std::string_view text);

// An object's members, in the order added.
class JsonObject {
  public:
    JsonObject &Add(std::string_view key, std::string_view text);
    JsonObject &Add(std::string_view key, const char *text) {
        return Add(key, std::string_view(text));
    }
    JsonObject &Add(std::string_view key, int64_t number);
    JsonObject &Add(std::string_view key, int number) {
        return Add(key, static_cast<int64_t>(number));
    }
    JsonObject &Add(std::string_view key, uint64_t number);
    JsonObject &Add(std::string_view key, bool value);
    JsonObject &Add(std::string_view key, const std::vector<std::string> &texts);
    JsonObject &AddRaw(std::string_view key, std::string json);  // an already formed value
    std::string Text() const;

  private:
    std::vector<std::string> members_;
};

// "[a, b, ...]" from already formed values.
std::string JsonArray(const std::vector<std::string> &values);

}  // namespace nolcli
