/*
 * Turns the map of channel names to serials into a small JSON object and back. Reading checks the
 * format number and the entry count, then each entry, and one bad entry refuses the whole file.
 * Writing builds the full text in memory and hands it to ReplaceWhole in one call.
 */
#include "channel/state.h"

#include <nlohmann/json.hpp>

#include "channel/files.h"
#include "channel/index.h"

namespace nol::channel {
namespace {

using Json = nlohmann::json;
constexpr int kStateFormat = 1;

}  // namespace

std::optional<HostState> ReadHostState(const std::string &path, std::string *error) {
    bool missing = false;
    const auto bytes = ReadSmallFile(path, kMaxStateBytes, error, &missing);
    if (!bytes) {
        if (missing) return HostState{};
        *error = "the state file " + *error;
        return std::nullopt;
    }
    const std::string bad = "the state file '" + path + "' is damaged or not a state file";
    HostState state;
    try {
        const Json root = Json::parse(bytes->begin(), bytes->end());
        const auto format = root.find("format");
        const auto serials = root.find("serials");
        // find gives end() on a root that is no object, and the order of the tests keeps end()
        // from being dereferenced. The parser holds integers without a minus sign as unsigned: 1
        // passes, -1 and 1.0 do not.
        if (!root.is_object() || format == root.end() || !format->is_number_unsigned() ||
            format->get<uint64_t>() != kStateFormat || serials == root.end() ||
            !serials->is_object() || serials->size() > kMaxStateChannels) {
            *error = bad + " (remove it to start afresh; an older index is then accepted once)";
            return std::nullopt;
        }
        for (const auto &[name, serial] : serials->items()) {
            // The type test must precede get, which would turn 2.5 into 2.
            if (!IsChannelName(name) || !serial.is_number_unsigned() ||
                serial.get<uint64_t>() > kMaxSerial) {
                *error = bad + " (entry '" + name + "')";
                return std::nullopt;
            }
            state.serials[name] = serial.get<uint64_t>();
        }
    } catch (const Json::exception &failure) {
        *error = bad + " (" + failure.what() + ")";
        return std::nullopt;
    }
    return state;
}

bool WriteHostState(const std::string &path, const HostState &state, std::string *error) {
    // An explicit object, so that an empty map is written as {} and not as null, which
    // ReadHostState refuses.
    Json serials = Json::object();
    for (const auto &[name, serial] : state.serials) serials[name] = serial;
    const Json root = {{"format", kStateFormat}, {"serials", serials}};
    const std::string text = root.dump(2) + "\n";
    return ReplaceWhole(path, {reinterpret_cast<const uint8_t *>(text.data()), text.size()},
                        platform::FileContent::kShared, error);
}

}  // namespace nol::channel
