// HoldsNewRelease: see applied_check.h.
#include "tools/nolpatch/applied_check.h"

#include <cstdio>
#include <span>
#include <vector>

#include "diffengine/format/difference_file.h"
#include "diffengine/format/strong_hash.h"
#include "pipeline/pattern_session.h"
#include "pipeline/set_commit.h"
#include "platform/platform.h"
#include "util/dlist.h"

namespace nolcli {
namespace {

using nol::String;

// Reads in two steps: a prefix of fixed size tells how long the whole header is, then the buffer
// grows to that length and the rest is read in behind it, because ParseHeader takes the header in
// one piece. A short or malformed file gives false.
bool ReadHeader(const String &diff, nol::diff::DifferenceHeader *header) {
    nol::platform::UniqueFile file(nol::platform::OpenFileForReading(diff.c_str()));
    if (!file) return false;
    std::vector<uint8_t> bytes(nol::diff::kPrefixBytes);
    // Shrinking to the count read shows ReadPrefix the true length of a file shorter than the
    // prefix, not zero padding.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
    uint32_t headerSize = 0;
    if (nol::diff::ReadPrefix(bytes, &headerSize) != nol::diff::ParseStatus::kOk) return false;
    const size_t have = bytes.size();
    bytes.resize(headerSize);
    if (std::fread(bytes.data() + have, 1, headerSize - have, file.get()) != headerSize - have) {
        return false;
    }
    return nol::diff::ParseHeader(bytes, header) == nol::diff::ParseStatus::kOk;
}

// The names of the folder's regular files, the commit's own names aside.
bool SetNames(const String &folder, std::vector<String> *names) {
    nol::platform::DirectoryEnumeration listing;
    nol::platform::DirectoryEntry entry;
    if (!listing.Open((folder + nol::Widen("*")).c_str(), &entry)) return false;
    do {
        if (entry.attributes &
            (nol::platform::kAttributeDirectory | nol::platform::kAttributeDevice)) {
            continue;
        }
        if (!nol::IsReservedName(entry.name)) names->push_back(entry.name);
    } while (listing.Next(&entry));
    // A folder without candidates counts as a failure, so HoldsNewRelease answers false before it
    // decrypts anything.
    return !names->empty();
}

// Deletes the working files it lists when it goes.
class WorkingFiles : public nol::OwningDList {
  public:
    // Runs before the base class destructor, so the paths can still be read from the list.
    ~WorkingFiles() override {
        for (int32_t i = 0; i < Count(); ++i) {
            nol::platform::DeleteFile(static_cast<const NolChar *>(At(i)));
        }
    }
};

}  // namespace

bool HoldsNewRelease(const String &folder, const String &diff, const String &temp) {
    nol::diff::DifferenceHeader header;
    std::vector<String> names;
    if (!ReadHeader(diff, &header) || !SetNames(folder, &names)) return false;
    nol::PatternSession session(nullptr, nullptr, nullptr, temp.c_str(), false, false);
    WorkingFiles working;
    for (const String &name : names) {
        if (!session.CheckWorkingPath(nol::kNewWorkingPrefix, name.c_str())) return false;
        const String path = temp + nol::kNewWorkingPrefix + name;
        if (!session.CryptPatternFile((folder + name).c_str(), path.c_str(), false)) return false;
        // Until the list holds the path, its destructor cannot delete the decrypted file, so a
        // failed append deletes it here.
        if (!session.AppendWorkingPath(working, path.c_str(), "%s")) {
            nol::platform::DeleteFile(path.c_str());
            return false;
        }
    }
    WorkingFiles joined;
    const String joinedPath = temp + nol::kJoinedNewName;
    const bool made = session.JoinPatternFiles(working, joinedPath.c_str(), true, false);
    // The path is listed before `made` is looked at, so whatever a failed join left behind is
    // deleted too.
    if (!session.AppendWorkingPath(joined, joinedPath.c_str(), "%s") || !made) return false;
    nol::platform::MappedFile content;
    if (!content.OpenForReading(joinedPath.c_str())) return false;
    // The size is compared first, which spares the hashing when it already differs.
    const bool same =
        content.size() == header.newSize && nol::diff::StrongHash(std::span<const uint8_t>(
                                                content.data(), content.size())) == header.newHash;
    // Windows does not delete a file that is still mapped, so the mapping ends before `joined`
    // deletes it.
    content.Close();
    return same;
}

}  // namespace nolcli
