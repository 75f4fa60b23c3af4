/*
 * Turns the bytes of a JSON index into a checked ChannelIndex and back. ParseIndex limits the
 * size, lets Guard watch the parser, and hands the document to IndexOf, which reads it member by
 * member through small helpers. A helper checks one type or rule and throws IndexError naming the
 * place; ParseIndex catches it, so callers get null and a message. FormatIndex sends its own text
 * through ParseIndex again, which binds the writer to the reader's rules. The name, path, digest
 * and time checks keep no state and can be called alone.
 */
#include "channel/index.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/utf.h"

namespace nol::channel {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A member that is not what the reader expects: the message names where it is.
class IndexError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Never returns, so the helpers can use a value right after the check without an else branch.
[[noreturn]] void Fail(const std::string &where, const std::string &what) {
    throw IndexError(where + ": " + what);
}

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes an unsigned char on purpose: as a negative `char`, a UTF-8 byte of 0x80 or more would be
// below 0x20 and count as a control character.
bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 sequences stay intact.
std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

// Names Windows keeps for devices, with or without an extension.
bool IsDeviceName(std::string_view name) {
    // Cuts at the first dot and then drops blanks, so "COM1.tar.gz" is tested as "com1" and "con
    // .txt" as "con".
    std::string stem = LowerAscii(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    static const char *const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char *device : kDevices) {
        if (stem == device) return true;
    }
    return stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Returns a reference into the parsed document, as ObjectAt and ArrayAt do, so the result is valid
// only while the root value lives.
const Json &Member(const Json &object, const char *key, const std::string &where) {
    const auto found = object.find(key);
    if (found == object.end()) Fail(where, std::string("the member \"") + key + "\" is missing");
    return *found;
}

const Json &ObjectAt(const Json &value, const std::string &where) {
    if (!value.is_object()) Fail(where, "not an object");
    return value;
}

const Json &ArrayAt(const Json &value, const std::string &where, size_t limit) {
    if (!value.is_array()) Fail(where, "not an array");
    // Checked before a caller loops over the entries, so an oversized array is refused without
    // reading them.
    if (value.size() > limit) {
        Fail(where, std::to_string(value.size()) + " entries, more than the " +
                        std::to_string(limit) + " a reader takes");
    }
    return value;
}

std::string StringAt(const Json &value, const std::string &where) {
    if (!value.is_string()) Fail(where, "not a string");
    return value.get<std::string>();
}

uint64_t UnsignedAt(const Json &value, const std::string &where, uint64_t limit) {
    // The parser stores a whole number without a sign as unsigned, so -1, 5.0 and "5" all fail
    // here and get<uint64_t>() has nothing to convert.
    if (!value.is_number_unsigned()) Fail(where, "not a whole number of 0 or more");
    const auto number = value.get<uint64_t>();
    if (number > limit)
        Fail(where, std::to_string(number) + " is more than " + std::to_string(limit));
    return number;
}

Sha256 Sha256At(const Json &value, const std::string &where) {
    const std::string text = StringAt(value, where);
    const auto bytes = BytesOfHex(text);
    // The length test makes the copy below fill the digest exactly. Comparing with the lower-case
    // form refuses upper-case digits, so a digest has one spelling only.
    if (text.size() != 64 || !bytes || LowerAscii(text) != text) {
        Fail(where, "not 64 lower-case hexadecimal digits");
    }
    Sha256 digest{};
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return digest;
}

std::string DigestAt(const Json &value, const std::string &where) {
    std::string text = StringAt(value, where);
    if (!IsDigestText(text)) {
        Fail(where, "not a set digest (up to 32 lower-case hexadecimal digits, an even number)");
    }
    return text;
}

std::string PathAt(const Json &value, const std::string &where) {
    std::string text = StringAt(value, where);
    if (!IsChannelPath(text)) {
        Fail(where, "'" + text +
                        "' is not a relative path inside the channel ('/' between "
                        "steps, no '..', '.', '\\' or ':')");
    }
    return text;
}

int64_t TimeAt(const Json &value, const std::string &where) {
    const std::string text = StringAt(value, where);
    const auto seconds = ParseTime(text);
    if (!seconds) Fail(where, "'" + text + "' is not a time of the form 2025-06-08T10:00:00Z");
    return *seconds;
}

std::vector<ReleaseFile> FilesAt(const Json &value, const std::string &where) {
    std::vector<ReleaseFile> files;
    std::set<std::string> seen;  // names compared without ASCII case, as Windows names them
    const Json &array = ArrayAt(value, where, kMaxReleaseFiles);
    if (array.empty()) Fail(where, "a release holds at least one file");
    for (size_t i = 0; i < array.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const Json &entry = ObjectAt(array[i], at);
        ReleaseFile file;
        file.name = StringAt(Member(entry, "name", at), at + ".name");
        if (!IsSetFileName(file.name)) {
            Fail(at + ".name", "'" + file.name + "' is not a file name a set can hold");
        }
        // "Setup.dll" and "setup.dll" share one lower-case form, so the second insert fails and
        // the list is refused.
        if (!seen.insert(LowerAscii(file.name)).second) {
            Fail(at + ".name", "'" + file.name + "' is listed twice");
        }
        file.size = UnsignedAt(Member(entry, "size", at), at + ".size", kMaxFileBytes);
        file.sha256 = Sha256At(Member(entry, "sha256", at), at + ".sha256");
        files.push_back(std::move(file));
    }
    return files;
}

ChannelIndex IndexOf(const Json &root) {
    ChannelIndex index;
    ObjectAt(root, "the index");
    // The format is checked before the other members, so an index of another format is reported as
    // that and not as a missing member. The limit of 1000 also keeps the later cast to int in
    // range.
    const uint64_t format = UnsignedAt(Member(root, "format", "index"), "format", 1000);
    if (format != kIndexFormat) {
        Fail("format", "format " + std::to_string(format) + " is not one this reader knows (" +
                           std::to_string(kIndexFormat) + ")");
    }
    index.format = static_cast<int>(format);
    index.channel = StringAt(Member(root, "channel", "index"), "channel");
    if (!IsChannelName(index.channel)) Fail("channel", "not a channel name");
    index.serial = UnsignedAt(Member(root, "serial", "index"), "serial", kMaxSerial);
    index.published = TimeAt(Member(root, "published", "index"), "published");
    index.expires = TimeAt(Member(root, "expires", "index"), "expires");
    // Equal times pass; only an expiry before the publication is refused.
    if (index.expires < index.published) Fail("expires", "earlier than \"published\"");

    const Json &latest = ObjectAt(Member(root, "latest", "index"), "latest");
    index.latest.digest = DigestAt(Member(latest, "digest", "latest"), "latest.digest");
    index.latest.files = FilesAt(Member(latest, "files", "latest"), "latest.files");

    const Json &updates = ArrayAt(Member(root, "updates", "index"), "updates", kMaxUpdates);
    // Holds the (from, to) pairs seen so far. One release may lead to several others, but a given
    // pair may appear once, so UpdateFrom has at most one match in a parsed index.
    std::set<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < updates.size(); ++i) {
        const std::string at = "updates[" + std::to_string(i) + "]";
        const Json &entry = ObjectAt(updates[i], at);
        UpdateEntry update;
        update.from = DigestAt(Member(entry, "from", at), at + ".from");
        update.to = DigestAt(Member(entry, "to", at), at + ".to");
        if (update.from == update.to) Fail(at, "leads from a release to itself");
        if (!pairs.emplace(update.from, update.to).second) {
            Fail(at, "a second difference file from " + update.from + " to " + update.to);
        }
        update.path = PathAt(Member(entry, "path", at), at + ".path");
        update.size = UnsignedAt(Member(entry, "size", at), at + ".size", kMaxFileBytes);
        update.sha256 = Sha256At(Member(entry, "sha256", at), at + ".sha256");
        index.updates.push_back(std::move(update));
    }

    const auto whole = root.find("whole");
    // A missing "whole" and an explicit null mean the same: `index.whole` stays empty.
    if (whole != root.end() && !whole->is_null()) {
        const Json &object = ObjectAt(*whole, "whole");
        WholeRelease release;
        release.path = PathAt(Member(object, "path", "whole"), "whole.path");
        release.files = FilesAt(Member(object, "files", "whole"), "whole.files");
        for (const ReleaseFile &file : release.files) {
            // Path and name each passed their own limit, but the two joined by '/' (the 1 in the
            // sum) have to fit into a channel path as well.
            if (release.path.size() + 1 + file.name.size() > kMaxChannelPathBytes) {
                Fail("whole.files", "'" + release.path + "/" + file.name + "' is too long");
            }
        }
        index.whole = std::move(release);
    }
    return index;
}

// Refuses what the DOM would hide: an object nested deeper than the format ever goes, and a key
// given twice in one object (the DOM keeps the last one silently).
class Guard {
  public:
    // Called by the parser for each event while it reads. It returns true throughout, so nothing
    // is filtered out of the document; a violation leaves by exception through Json::parse.
    bool operator()(int depth, Json::parse_event_t event, Json &parsed) {
        if (depth < 0 || static_cast<size_t>(depth) > kMaxIndexDepth) {
            throw IndexError("nested deeper than " + std::to_string(kMaxIndexDepth) + " levels");
        }
        switch (event) {
            case Json::parse_event_t::object_start:
                // One set per open object, the innermost last. The same key in two different
                // objects is therefore allowed, and arrays need no set of their own.
                keys_.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys_.empty()) keys_.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys_.empty() && !keys_.back().insert(parsed.get<std::string>()).second) {
                    throw IndexError("the member \"" + parsed.get<std::string>() +
                                     "\" appears twice in one object");
                }
                break;
            default:
                break;
        }
        return true;
    }

  private:
    std::vector<std::set<std::string>> keys_;
};

OrderedJson FilesJson(const std::vector<ReleaseFile> &files) {
    OrderedJson array = OrderedJson::array();
    for (const ReleaseFile &file : files) {
        // Each inner list is a pair that starts with a string, which the library turns into an
        // object; OrderedJson keeps the members in the order written here.
        array.push_back({{"name", file.name}, {"size", file.size}, {"sha256", HexOf(file.sha256)}});
    }
    return array;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that the leap day comes last: January and February belong to the
    // year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of that March-based year, from 0. June 8th gives (153 * 3 + 2) / 5 + 8 - 1 = 99.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01. For 2025-06-08: era 5,
    // yoe 25, doe 9125 + 6 - 0 + 99 = 9230, so 730485 + 9230 - 719468 = 20247.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The divisions take the leap days out before dividing by 365. Day 0 has doe 135080: (135080 -
    // 92 + 3 - 0) / 365 gives year 369 of era 4, which the steps below turn into 1970-01-01.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Does not check the length itself: the caller must make sure that `at + count` lies within
// `text`. With the four digits at most used here, the value cannot overflow.
bool Digits(std::string_view text, size_t at, size_t count, unsigned *value) {
    *value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *value = *value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<ChannelIndex> ParseIndex(std::span<const uint8_t> bytes, std::string *error) {
    // Tested before parsing, so an oversized input costs no memory for a document.
    if (bytes.size() > kMaxIndexBytes) {
        *error = "the index is " + std::to_string(bytes.size()) + " bytes, more than the " +
                 std::to_string(kMaxIndexBytes) + " a reader takes";
        return std::nullopt;
    }
    try {
        Guard guard;
        // std::ref makes the parser call this very Guard and not a copy of it. The parser also
        // refuses text after the end of the document.
        const Json root = Json::parse(bytes.begin(), bytes.end(), std::ref(guard));
        return IndexOf(root);
    } catch (const Json::exception &failure) {
        *error = std::string("not valid JSON: ") + failure.what();
    } catch (const IndexError &failure) {
        *error = failure.what();
    }
    return std::nullopt;
}

std::optional<std::string> FormatIndex(const ChannelIndex &index, std::string *error) {
    OrderedJson root;
    root["format"] = index.format;
    root["channel"] = index.channel;
    root["serial"] = index.serial;
    root["published"] = FormatTime(index.published);
    root["expires"] = FormatTime(index.expires);
    root["latest"] = {{"digest", index.latest.digest}, {"files", FilesJson(index.latest.files)}};
    // Created as an array explicitly, so that no updates are written as []. An untouched value
    // would be null, which ArrayAt refuses.
    OrderedJson updates = OrderedJson::array();
    for (const UpdateEntry &update : index.updates) {
        updates.push_back({{"from", update.from},
                           {"to", update.to},
                           {"path", update.path},
                           {"size", update.size},
                           {"sha256", HexOf(update.sha256)}});
    }
    root["updates"] = std::move(updates);
    if (index.whole) {
        root["whole"] = {{"path", index.whole->path}, {"files", FilesJson(index.whole->files)}};
    }
    std::string text = root.dump(2) + "\n";
    // What a host would refuse is not written: read it back as a host does.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(text.data()),
                                         text.size());
    // Only the verdict counts and the parsed copy is dropped. This catches, for example, a file
    // listed twice or a time after the year 9999, whose five-digit year ParseTime does not take.
    if (!ParseIndex(bytes, error)) return std::nullopt;
    return text;
}

// Takes only a direct step to the latest release and skips entries that lead elsewhere. The
// pointer refers into `index.updates`, so it is valid only while that index lives unchanged.
const UpdateEntry *UpdateFrom(const ChannelIndex &index, std::string_view digest) {
    for (const UpdateEntry &update : index.updates) {
        if (update.from == digest && update.to == index.latest.digest) return &update;
    }
    return nullptr;
}

bool IsChannelName(std::string_view name) {
    // The empty test comes first, so name[0] is not read from an empty name. Names such as
    // ".hidden" or "-x" fail on their first character.
    if (name.empty() || name.size() > kMaxChannelNameBytes || !IsAsciiLetterOrDigit(name[0])) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return IsAsciiLetterOrDigit(c) || c == '.' || c == '_' || c == '-';
    });
}

bool IsChannelPath(std::string_view path) {
    if (path.empty() || path.size() > kMaxChannelPathBytes || path[0] == '/') return false;
    if (!platform::Utf8ToUtf16(path)) return false;
    size_t start = 0;
    for (;;) {
        // With no further '/', find gives npos and min turns it into the end of the path. For
        // "a/b" the steps are "a" and then "b", whose end equals the size. For "a/" the second
        // step is empty, so the path is refused.
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view step = path.substr(start, end - start);
        // Windows drops a trailing dot or blank: "a." and "a" would be one file.
        if (step.empty() || step.back() == '.' || step.back() == ' ') return false;
        for (const char c : step) {
            if (c == '\\' || c == ':' || IsControl(static_cast<unsigned char>(c))) return false;
        }
        if (end == path.size()) return true;
        start = end + 1;
    }
}

bool IsSetFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxFileNameBytes || name == "." || name == "..") {
        return false;
    }
    if (!platform::Utf8ToUtf16(name)) return false;
    for (const char c : name) {
        if (IsControl(static_cast<unsigned char>(c))) return false;
        // These characters cannot appear in a Windows file name; the two slashes would also turn
        // the name into a path.
        if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) return false;
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    // Names with this prefix are refused in either case, so "~NOL_x" fails as well. For a shorter
    // name, substr just returns what there is.
    if (LowerAscii(name.substr(0, 5)) == "~nol_") return false;
    return !IsDeviceName(name);
}

bool IsDigestText(std::string_view digest) {
    // Two digits make one byte, hence the even length. Empty text passes both tests, so a caller
    // that needs a digest to be present has to check that itself.
    if (digest.size() > 32 || digest.size() % 2 != 0) return false;
    return std::all_of(digest.begin(), digest.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string FormatTime(int64_t seconds) {
    int64_t days = seconds / 86400, rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and rest
    // -1, which become day -1 and 86399, that is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                  static_cast<long long>(year), month, day, static_cast<unsigned>(rest / 3600),
                  static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60));
    return text;
}

std::optional<int64_t> ParseTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, 0, 4, &year) || !Digits(text, 5, 2, &month) || !Digits(text, 8, 2, &day) ||
        !Digits(text, 11, 2, &hour) || !Digits(text, 14, 2, &minute) ||
        !Digits(text, 17, 2, &second)) {
        return std::nullopt;
    }
    // `day` has no upper bound here, because the round trip below also refuses days past the end
    // of the month. Leap seconds (":60") are not accepted.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    const int64_t days = DaysFromCivil(year, month, day);
    // A day that does not exist (February 30th) comes back as another date.
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    // For 2025-02-30 the day count comes back as 2025-03-02, so month and day differ and the text
    // is refused.
    if (y != year || m != month || d != day) return std::nullopt;
    // For 2025-06-08T10:00:00Z this is 20247 * 86400 + 36000 = 1749376800. `days` is 64 bits wide,
    // so the product does not overflow.
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace nol::channel
