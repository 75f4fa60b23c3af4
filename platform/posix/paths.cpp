// Paths: the operating-system form of a UTF-16 path, and full paths resolved lexically by the
// rules of Win32.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/posix/internal.h"
#include "platform/utf.h"

namespace nol::platform {
namespace {

using namespace posix;

// Win32 drops trailing dots from the last step of a path, so "update." names the file "update";
// the difference path that gets a '.' appended for the engine relies on it. "." and ".." stay.
void DropTrailingDots(std::string *path) {
    const size_t start = path->find_last_of('/') + 1;  // 0 when there is no '/'
    const std::string_view last(path->data() + start, path->size() - start);
    if (last == "." || last == ".." || last.find_first_not_of('.') == std::string_view::npos) {
        return;
    }
    while (!path->empty() && path->back() == '.') path->pop_back();
}

}  // namespace

namespace posix {

size_t Length(const NolChar *text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

String FromOsName(const char *name) {
    return Utf8ToUtf16Lenient(name);
}

// The name the operating system sees: UTF-8, '/' for '\'. Null for a null path.
std::optional<std::string> OsPath(const NolChar *path) {
    if (path == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return std::nullopt;
    }
    const size_t count = Length(path);
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count;) {
        const char32_t cp = NextCodePoint(path, count, &i);
        AppendUtf8(&out, cp == u'\\' ? u'/' : cp);
    }
    DropTrailingDots(&out);
    return out;
}

}  // namespace posix

namespace {

using namespace posix;

bool CurrentFolder(String *out) {
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            SetLastErrorFromErrno();
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    *out = FromOsName(buffer.data());
    std::replace(out->begin(), out->end(), u'/', u'\\');
    return true;
}

// Lexical resolution of an absolute path: separators collapsed, "." dropped, ".." takes the
// previous step away (none at the root), '\' throughout.
String ResolveSteps(const String &path, bool keepTrailingSeparator) {
    String out;
    std::vector<size_t> stepStarts;
    const size_t n = path.size();
    for (size_t i = 0; i < n;) {
        while (i < n && IsPathSeparator(path[i])) ++i;
        const size_t begin = i;
        while (i < n && !IsPathSeparator(path[i])) ++i;
        const size_t length = i - begin;
        if (length == 0) break;
        if (length == 1 && path[begin] == u'.') continue;
        if (length == 2 && path[begin] == u'.' && path[begin + 1] == u'.') {
            if (!stepStarts.empty()) {
                out.resize(stepStarts.back());
                stepStarts.pop_back();
            }
            continue;
        }
        stepStarts.push_back(out.size());
        out.push_back(u'\\');
        out.append(path, begin, length);
    }
    if (out.empty() || keepTrailingSeparator) out.push_back(u'\\');
    return out;
}

}  // namespace

uint32_t GetFullPathName(const NolChar *path, uint32_t bufferUnits, NolChar *buffer) {
    if (path == nullptr || path[0] == 0 || (buffer == nullptr && bufferUnits != 0)) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    return WithoutThrowing<uint32_t>(0, [&]() -> uint32_t {
        String full;
        if (!IsPathSeparator(path[0])) {
            if (!CurrentFolder(&full)) return 0;
            full.push_back(u'\\');
        }
        const size_t length = Length(path);
        full.append(path, length);
        const String resolved = ResolveSteps(full, IsPathSeparator(path[length - 1]));
        if (resolved.size() >= UINT32_MAX) {
            SetLastError(kErrorFilenameTooLong);
            return 0;
        }
        const auto units = static_cast<uint32_t>(resolved.size());
        if (units >= bufferUnits) return units + 1;
        std::copy(resolved.begin(), resolved.end(), buffer);
        buffer[units] = 0;
        return units;
    });
}

}  // namespace nol::platform
