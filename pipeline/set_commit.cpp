// SetCommit and RecoverFolder: see set_commit.h for the protocol.
#include "pipeline/set_commit.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "pipeline/ansi_path.h"
#include "pipeline/pattern_session.h"
#include "platform/platform.h"
#include "util/log.h"

namespace nol {
namespace {

constexpr std::string_view kJournalMagic = "nolpatch set commit 1";
// Bounds on what a journal may hold, so that a damaged one cannot make recovery allocate
// without limit.
constexpr uint64_t kMaxJournalBytes = 64u << 20;
constexpr size_t kNameAttempts = 16;

const String &ReservedPrefix() {
    static const String prefix = Widen("~nol_");
    return prefix;
}
const String &JournalName() {
    static const String name = Widen("~nol_journal");
    return name;
}
const String &LockName() {
    static const String name = Widen("~nol_lock");
    return name;
}

bool StartsWithFolded(StringView text, StringView prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (FoldAscii(text[i]) != prefix[i]) return false;
    }
    return true;
}

// A fresh reserved name: "~nol_" + kind + 16 random hex digits + ".tmp". Creation is still
// exclusive; the randomness only makes a clash (and a name planted in advance) unlikely.
String FreshName(std::string_view kind) {
    uint64_t value =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        value ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (const std::exception &) {
        // No entropy source: the clock alone still gives a fresh name almost always.
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return Widen("~nol_" + std::string(kind) + "_" + digits + ".tmp");
}

bool Exists(const String &path) {
    return platform::GetFileAttributes(path.c_str()) != platform::kInvalidFileAttributes;
}

// A fresh name of `kind` that nothing in `folder` holds yet.
bool PickFreshName(const String &folder, std::string_view kind, String *name) {
    for (size_t attempt = 0; attempt < kNameAttempts; ++attempt) {
        *name = FreshName(kind);
        if (!Exists(folder + *name) && platform::LastError() == platform::kErrorFileNotFound) {
            return true;
        }
    }
    return false;
}

// Size and CRC-32 of a file as it is on disk.
bool Measure(const String &path, uint64_t *size, uint32_t *crc) {
    platform::UniqueFile file(platform::OpenFileForReading(path.c_str()));
    if (!file) return false;
    uLong sum = crc32(0, nullptr, 0);
    uint64_t total = 0;
    unsigned char buffer[1 << 16];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        sum = crc32(sum, buffer, static_cast<uInt>(got));
        total += got;
        if (got < sizeof buffer) break;
    }
    if (std::ferror(file.get())) return false;
    *size = total;
    *crc = static_cast<uint32_t>(sum);
    return true;
}

// ---- Journal text: one entry per line, names as the hex of their UTF-16 units ----

void AppendHexName(std::string *out, const String &name) {
    if (name.empty()) {
        out->push_back('-');
        return;
    }
    char unit[5];
    for (NolChar c : name) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c) & 0xFFFFu);
        out->append(unit);
    }
}

bool ParseHexName(std::string_view field, String *name) {
    name->clear();
    if (field == "-") return true;
    if (field.empty() || field.size() % 4 != 0 || field.size() > 4 * 1024) return false;
    for (size_t i = 0; i < field.size(); i += 4) {
        unsigned value = 0;
        for (size_t j = i; j < i + 4; ++j) {
            const char c = field[j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        name->push_back(static_cast<NolChar>(value));
    }
    return true;
}

bool ParseNumber(std::string_view field, uint64_t max, uint64_t *value) {
    // One spelling per number: no sign, no leading zero.
    if (field.empty() || field.size() > 20 || (field.size() > 1 && field[0] == '0')) return false;
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t space = line.find(' ', start);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        fields.push_back(line.substr(start, end - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return fields;
}

// A name that stays inside its folder: not empty, not "." or "..", no separator or drive colon.
bool IsPlainName(const String &name) {
    if (name.empty() || name == Widen(".") || name == Widen("..")) return false;
    for (NolChar c : name) {
        if (platform::IsPathSeparator(c) || c == NOL_TEXT(':') || c == 0) return false;
    }
    return true;
}

uint32_t Crc(std::string_view bytes) {
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0),
                                       reinterpret_cast<const Bytef *>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

}  // namespace

bool IsReservedName(StringView name) {
    return StartsWithFolded(name, ReservedPrefix());
}

std::string FormatJournal(const std::vector<CommitEntry> &entries) {
    std::string text(kJournalMagic);
    text += '\n';
    for (const CommitEntry &e : entries) {
        text += "entry ";
        AppendHexName(&text, e.staged);
        text += ' ';
        AppendHexName(&text, e.target);
        text += ' ';
        AppendHexName(&text, e.kept);
        text += ' ' + std::to_string(e.size) + ' ' + std::to_string(e.crc) + '\n';
    }
    text += "end " + std::to_string(Crc(text)) + '\n';
    return text;
}

bool ParseJournal(std::string_view text, std::vector<CommitEntry> *entries) {
    entries->clear();
    const size_t endLine = text.rfind("end ");
    if (endLine == std::string_view::npos || text.empty() || text.back() != '\n' ||
        (endLine != 0 && text[endLine - 1] != '\n')) {
        return false;
    }
    uint64_t crc = 0;
    if (!ParseNumber(text.substr(endLine + 4, text.size() - endLine - 5), UINT32_MAX, &crc) ||
        crc != Crc(text.substr(0, endLine))) {
        return false;
    }
    std::string_view body = text.substr(0, endLine);
    size_t lineEnd = body.find('\n');
    if (lineEnd == std::string_view::npos || body.substr(0, lineEnd) != kJournalMagic) return false;
    body.remove_prefix(lineEnd + 1);
    while (!body.empty()) {
        lineEnd = body.find('\n');
        if (lineEnd == std::string_view::npos) return false;
        const auto fields = SplitFields(body.substr(0, lineEnd));
        body.remove_prefix(lineEnd + 1);
        CommitEntry e;
        uint64_t crcValue = 0;
        if (fields.size() != 6 || fields[0] != "entry" || !ParseHexName(fields[1], &e.staged) ||
            !ParseHexName(fields[2], &e.target) || !ParseHexName(fields[3], &e.kept) ||
            !ParseNumber(fields[4], UINT64_MAX, &e.size) ||
            !ParseNumber(fields[5], UINT32_MAX, &crcValue)) {
            return false;
        }
        e.crc = static_cast<uint32_t>(crcValue);
        // Only reserved names are ever staged or kept, and no target is reserved: a journal that
        // says otherwise could make recovery move the host's own files.
        if (!IsPlainName(e.staged) || !IsReservedName(e.staged) || !IsPlainName(e.target) ||
            IsReservedName(e.target) || (!e.kept.empty() && !IsPlainName(e.kept)) ||
            (!e.kept.empty() && !IsReservedName(e.kept))) {
            return false;
        }
        entries->push_back(std::move(e));
    }
    return !entries->empty();
}

// ---- SetCommit ----------------------------------------------------------------------------

SetCommit::SetCommit(PatternSession &session, const NolChar *folder)
    : s_(session), folder_(folder), journalPath_(folder_ + JournalName()) {}

SetCommit::~SetCommit() {
    if (keepForRecovery_) return;
    for (const String &path : stagedPaths_) platform::DeleteFile(path.c_str());
}

String SetCommit::InFolder(const String &name) const {
    return folder_ + name;
}

bool SetCommit::Stage(const NolChar *workingPath, const String &target, const String &name) {
    const uint32_t attributes = platform::GetFileAttributes(target.c_str());
    const bool hasOld = attributes != platform::kInvalidFileAttributes;
    CommitEntry entry;
    entry.target = name;
    if ((hasOld && (attributes & (platform::kAttributeDirectory | platform::kAttributeDevice))) ||
        !PickFreshName(folder_, "new", &entry.staged) ||
        (hasOld && !PickFreshName(folder_, "old", &entry.kept))) {
        // Only a regular file may be replaced: a folder or a device in the way stops the apply
        // before anything moved.
        return s_.Fail(ERR_DISK_ACCESS, "Can not move the new pattern file(%s) to (%s).",
                       AnsiPath(workingPath).text(), AnsiPath(target.c_str()).text());
    }
    const String staged = InFolder(entry.staged);
    if (!s_.CryptPatternFile(workingPath, staged.c_str(), true)) {
        return s_.FailKeepingCode(ERR_GENERIC, "Fail to encrypt new pattern file(%s) to (%s).",
                                  AnsiPath(workingPath).text(), AnsiPath(target.c_str()).text());
    }
    stagedPaths_.push_back(staged);
    // The replaced file's mode and owner carry over to its successor.
    if ((hasOld && !platform::CopyFileAccess(target.c_str(), staged.c_str())) ||
        !Measure(staged, &entry.size, &entry.crc)) {
        return s_.Fail(ERR_DISK_ACCESS, "Can not move the new pattern file(%s) to (%s).",
                       AnsiPath(staged.c_str()).text(), AnsiPath(target.c_str()).text());
    }
    entries_.push_back(std::move(entry));
    return true;
}

bool SetCommit::Commit() {
    if (entries_.empty()) return true;
    if (!WriteJournal()) {
        return s_.Fail(ERR_DISK_ACCESS, "Can not move the new pattern file(%s) to (%s).",
                       AnsiPath(stagedPaths_.front().c_str()).text(),
                       AnsiPath(InFolder(entries_.front().target).c_str()).text());
    }
    if (!RenameAll()) {
        const CommitEntry &failed = entries_[placed_];
        s_.Fail(ERR_DISK_ACCESS, "Can not move the new pattern file(%s) to (%s).",
                AnsiPath(InFolder(failed.staged).c_str()).text(),
                AnsiPath(InFolder(failed.target).c_str()).text());
        UndoRenames();
        return false;
    }
    stagedPaths_.clear();  // all moved into place
    FinishCleanly();
    return true;
}

bool SetCommit::WriteJournal() {
    const std::string text = FormatJournal(entries_);
    String temporary;
    if (!PickFreshName(folder_, "journal", &temporary)) return false;
    temporary = InFolder(temporary);
    std::FILE *file = platform::CreateNewFile(temporary.c_str(), platform::FileContent::kShared);
    if (file == nullptr) return false;
    const bool written =
        platform::WriteFile(file, text.data(), text.size()) && platform::FlushFile(file);
    // The journal appears under its name only whole and on disk: a torn one is never read.
    if (!platform::CloseFile(file) || !written ||
        !platform::MoveFile(temporary.c_str(), journalPath_.c_str())) {
        platform::DeleteFile(temporary.c_str());
        return false;
    }
    if (!platform::FlushFolder(folder_.c_str())) {
        // Without a durable journal no rename may start.
        platform::DeleteFile(journalPath_.c_str());
        return false;
    }
    return true;
}

bool SetCommit::RenameAll() {
    for (placed_ = 0; placed_ < entries_.size(); ++placed_) {
        const CommitEntry &e = entries_[placed_];
        const String target = InFolder(e.target);
        if (!e.kept.empty()) {
            if (!platform::MoveFile(target.c_str(), InFolder(e.kept).c_str())) return false;
            asidePending_ = true;
        }
        if (!platform::MoveFile(InFolder(e.staged).c_str(), target.c_str())) return false;
        asidePending_ = false;
    }
    return true;
}

void SetCommit::UndoRenames() {
    bool undone = true;
    if (asidePending_) {
        const CommitEntry &e = entries_[placed_];
        undone = platform::MoveFile(InFolder(e.kept).c_str(), InFolder(e.target).c_str());
    }
    for (size_t i = placed_; undone && i-- > 0;) {
        const CommitEntry &e = entries_[i];
        const String target = InFolder(e.target);
        undone = platform::MoveFile(target.c_str(), InFolder(e.staged).c_str()) &&
                 (e.kept.empty() || platform::MoveFile(InFolder(e.kept).c_str(), target.c_str()));
    }
    if (undone && platform::FlushFolder(folder_.c_str()) &&
        platform::DeleteFile(journalPath_.c_str())) {
        platform::FlushFolder(folder_.c_str());
        return;
    }
    // The journal and the staged files stay: the next operation on the folder ends the update.
    keepForRecovery_ = true;
    s_.FailLine(
        "The update of folder(%s) could not be undone; the next operation on the folder "
        "finishes it.",
        AnsiPath(folder_.c_str()).text());
}

void SetCommit::FinishCleanly() {
    bool clean = platform::FlushFolder(folder_.c_str());
    for (const CommitEntry &e : entries_) {
        if (!e.kept.empty()) clean = platform::DeleteFile(InFolder(e.kept).c_str()) && clean;
    }
    clean = clean && platform::DeleteFile(journalPath_.c_str());
    clean = clean && platform::FlushFolder(folder_.c_str());
    if (!clean) {
        s_.Log(LOG_WARNING,
               "The new set is in place in folder(%s), but not all of its update's files could "
               "be removed; the next operation on the folder removes them.",
               AnsiPath(folder_.c_str()).text());
    }
}

// ---- Recovery -----------------------------------------------------------------------------

namespace {

enum class Direction { kForward, kBack, kNeither };

struct EntryState {
    bool staged = false;    // the staged file is there
    bool complete = false;  // ... with the journal's size and CRC
    bool target = false;
    bool kept = false;
};

class Recovery {
  public:
    Recovery(PatternSession &session, const NolChar *folder) : s_(session), folder_(folder) {}

    bool Run() {
        const String journal = folder_ + JournalName();
        if (!Exists(journal)) {
            if (platform::LastError() != platform::kErrorFileNotFound) return Cannot("unreadable");
            RemoveLeftovers();
            return true;
        }
        std::vector<uint8_t> bytes;
        if (platform::ReadWholeFile(journal.c_str(), kMaxJournalBytes, &bytes) !=
                platform::ReadStatus::kOk ||
            !ParseJournal(
                std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
                &entries_)) {
            return Cannot("its journal is damaged");
        }
        for (const CommitEntry &e : entries_) states_.push_back(Look(e));
        const Direction direction = Choose();
        if (direction == Direction::kNeither) return Cannot("files it names are missing");
        const bool done = direction == Direction::kForward ? Forward() : Back();
        if (!done || !platform::FlushFolder(folder_.c_str()) ||
            !platform::DeleteFile(journal.c_str())) {
            return s_.Fail(ERR_DISK_ACCESS, "Can not finish the interrupted update of folder(%s).",
                           AnsiPath(folder_.c_str()).text());
        }
        platform::FlushFolder(folder_.c_str());
        RemoveLeftovers();
        s_.Log(LOG_WARNING,
               direction == Direction::kForward
                   ? "Finished an interrupted update of folder(%s): the new set is in place."
                   : "Undid an interrupted update of folder(%s): the old set is back in place.",
               AnsiPath(folder_.c_str()).text());
        return true;
    }

  private:
    bool Cannot(const char *why) {
        return s_.Fail(ERR_DISK_ACCESS,
                       "The folder(%s) holds an unfinished update that can be neither finished nor "
                       "undone: %s.",
                       AnsiPath(folder_.c_str()).text(), why);
    }

    EntryState Look(const CommitEntry &e) const {
        EntryState state;
        const String staged = folder_ + e.staged;
        state.staged = Exists(staged);
        uint64_t size = 0;
        uint32_t crc = 0;
        state.complete =
            state.staged && Measure(staged, &size, &crc) && size == e.size && crc == e.crc;
        state.target = Exists(folder_ + e.target);
        state.kept = !e.kept.empty() && Exists(folder_ + e.kept);
        return state;
    }

    // Forward needs every new file: staged and complete with its target free to take it, or
    // already in place. Back needs every old file: still in place (its staged successor not
    // moved yet) or kept aside.
    Direction Choose() const {
        bool forward = true, back = true;
        for (size_t i = 0; i < entries_.size(); ++i) {
            const bool hasOld = !entries_[i].kept.empty();
            const EntryState &st = states_[i];
            forward = forward &&
                      (st.staged ? st.complete && (hasOld ? !(st.target && st.kept) : !st.target)
                                 : st.target);
            const bool oldInPlace = st.staged && st.target && !st.kept;
            back = back &&
                   (!hasOld || (st.kept ? !oldInPlace && !(st.staged && st.target) : oldInPlace));
        }
        if (forward) return Direction::kForward;
        return back ? Direction::kBack : Direction::kNeither;
    }

    bool Forward() {
        for (size_t i = 0; i < entries_.size(); ++i) {
            const CommitEntry &e = entries_[i];
            if (!states_[i].staged) continue;
            const String target = folder_ + e.target;
            if (states_[i].target && !e.kept.empty() &&
                !platform::MoveFile(target.c_str(), (folder_ + e.kept).c_str())) {
                return false;
            }
            if (!platform::MoveFile((folder_ + e.staged).c_str(), target.c_str())) return false;
        }
        if (!platform::FlushFolder(folder_.c_str())) return false;
        for (const CommitEntry &e : entries_) {
            if (!e.kept.empty()) platform::DeleteFile((folder_ + e.kept).c_str());
        }
        return true;
    }

    bool Back() {
        for (size_t i = entries_.size(); i-- > 0;) {
            const CommitEntry &e = entries_[i];
            const EntryState &st = states_[i];
            const String target = folder_ + e.target;
            if (!st.staged && st.target && !platform::DeleteFile(target.c_str())) return false;
            if (st.kept && !platform::MoveFile((folder_ + e.kept).c_str(), target.c_str())) {
                return false;
            }
            if (st.staged) platform::DeleteFile((folder_ + e.staged).c_str());
        }
        return true;
    }

    // Staged, kept and journal files that no journal names: an update interrupted before its
    // journal was written, or a clean-up cut short. The lock file is in use, never a leftover.
    void RemoveLeftovers() {
        platform::DirectoryEnumeration listing;
        platform::DirectoryEntry entry;
        if (!listing.Open((folder_ + Widen("*")).c_str(), &entry)) return;
        std::vector<String> leftovers;
        do {
            if (entry.attributes & (platform::kAttributeDirectory | platform::kAttributeDevice)) {
                continue;
            }
            if (IsReservedName(entry.name) && !EqualsFolded(entry.name, LockName())) {
                leftovers.push_back(folder_ + entry.name);
            }
        } while (listing.Next(&entry));
        listing.Close();
        for (const String &path : leftovers) platform::DeleteFile(path.c_str());
    }

    static bool EqualsFolded(StringView a, StringView b) {
        return a.size() == b.size() && StartsWithFolded(a, b);
    }

    PatternSession &s_;
    String folder_;
    std::vector<CommitEntry> entries_;
    std::vector<EntryState> states_;
};

}  // namespace

bool HasUnfinishedCommit(const NolChar *folder) {
    if (Exists(String(folder) + JournalName())) return true;
    const uint32_t error = platform::LastError();
    return error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound;
}

bool RecoverFolder(PatternSession &session, const NolChar *folder, bool /*destination*/) {
    Recovery recovery(session, folder);
    return recovery.Run();
}

}  // namespace nol
