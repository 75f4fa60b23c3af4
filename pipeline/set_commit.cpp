// SetCommit and RecoverFolder: see set_commit.h for the protocol.
#include "pipeline/set_commit.h"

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

constexpr std::string_view kJournalMagic = "nolpatch set commit 2";
constexpr std::string_view kFirstJournalMagic = "nolpatch set commit 1";
// Bounds on what a journal may hold, so that a damaged or planted one cannot make recovery
// allocate or read without limit: an encrypted pattern file is below 2 GiB.
constexpr uint64_t kMaxJournalBytes = 64u << 20;
constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 32;
constexpr size_t kNameAttempts = 16;
constexpr size_t kHexDigits = 16;

// Made at each call, not a static made on first use: a host may unload the DLL between calls.
String JournalName() {
    return Widen("~nol_journal");
}

// The fresh names' kinds: "~nol_" + kind + "_" + 16 hex digits + ".tmp".
constexpr std::string_view kFreshKinds[] = {"new", "old", "journal"};

bool EqualsAsciiFolded(StringView text, std::string_view expected) {
    if (text.size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (FoldAscii(text[i]) != static_cast<NolChar>(expected[i])) return false;
    }
    return true;
}

bool IsHexDigit(NolChar c, bool foldCase) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (foldCase && c >= 'A' && c <= 'F');
}

// One of the fresh names the commit makes; `exact`: in the case it makes them (lower case), so
// that no host file that merely folds to one is ever deleted on a case-sensitive file system.
bool IsFreshName(StringView name, bool exact) {
    for (std::string_view kind : kFreshKinds) {
        const std::string head = "~nol_" + std::string(kind) + "_";
        const size_t size = head.size() + kHexDigits + 4;
        if (name.size() != size) continue;
        bool match = true;
        for (size_t i = 0; i < size && match; ++i) {
            const NolChar c = name[i];
            if (i >= head.size() && i < head.size() + kHexDigits) {
                match = IsHexDigit(c, !exact);
            } else {
                const char want = i < head.size() ? head[i] : ".tmp"[i - head.size() - kHexDigits];
                match = (exact ? c : FoldAscii(c)) == static_cast<NolChar>(want);
            }
        }
        if (match) return true;
    }
    return false;
}

// A fresh reserved name of `kind`. Creation is still exclusive; the randomness only makes a
// clash (and a name planted in advance) unlikely.
String FreshName(std::string_view kind) {
    uint64_t value =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        value ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (const std::exception &) {
        // No entropy source: the clock alone still gives a fresh name almost always.
    }
    char digits[kHexDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return Widen("~nol_" + std::string(kind) + "_" + digits + ".tmp");
}

// A fresh name of `kind` that nothing in `folder` holds yet.
bool PickFreshName(const String &folder, std::string_view kind, String *name) {
    for (size_t attempt = 0; attempt < kNameAttempts; ++attempt) {
        *name = FreshName(kind);
        if (platform::LookAtEntry((folder + *name).c_str()).kind == platform::EntryKind::kMissing) {
            return true;
        }
    }
    return false;
}

// ---- Journal text: one entry per line, names as the hex of their UTF-16 units ----

void AppendHexName(std::string *out, const String &name) {
    // An entry without an old file has an empty kept name. It needs a visible mark, because
    // ParseHexName refuses an empty field.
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

void AppendIdentity(std::string *out, const FileIdentity &identity) {
    if (!identity.present) {
        out->append(" - -");
        return;
    }
    *out += ' ' + std::to_string(identity.size) + ' ' + std::to_string(identity.crc);
}

// Reads back what AppendHexName writes: "00610062" gives "ab". Upper-case digits, broken groups of
// four and more than 1024 units are refused. On failure `name` may hold the units read so far.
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
        if (digit > max || v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

bool ParseIdentity(std::string_view sizeField, std::string_view crcField, FileIdentity *identity) {
    *identity = {};
    if (sizeField == "-" || crcField == "-") return sizeField == crcField;
    uint64_t crc = 0;
    if (!ParseNumber(sizeField, kMaxEntryBytes, &identity->size) ||
        !ParseNumber(crcField, UINT32_MAX, &crc)) {
        return false;
    }
    identity->present = true;
    identity->crc = static_cast<uint32_t>(crc);
    return true;
}

// Each single space separates, so a doubled or trailing space yields an empty field, and the count
// of six in ParseJournal then refuses the line. The views point into the text behind `line`, which
// must outlive them.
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
        // A journal field "0000" decodes to a zero unit. Paths are handed on through c_str(),
        // which would end there and name another file than the one checked.
        if (platform::IsPathSeparator(c) || c == NOL_TEXT(':') || c == 0) return false;
    }
    return true;
}

uint32_t Crc(std::string_view bytes) {
    return IdentityOfBytes(bytes.data(), bytes.size()).crc;
}

// Only fresh names are ever staged or kept, and no target is reserved: a journal that says
// otherwise could make recovery move the host's own files.
bool EntryIsSound(const CommitEntry &e) {
    if (!IsPlainName(e.target) || IsReservedName(e.target)) return false;
    if (e.staged.empty() == e.fresh.present || e.kept.empty() == e.old.present) return false;
    if (e.staged.empty() && e.kept.empty()) return false;
    for (const String *name : {&e.staged, &e.kept}) {
        if (!name->empty() && (!IsPlainName(*name) || !IsFreshName(*name, false))) return false;
    }
    return true;
}

bool ParseEntry(const std::vector<std::string_view> &fields, bool first, CommitEntry *e) {
    if (first) {
        // entry <staged> <target> <kept> <size> <crc>: every entry staged, the old file unknown.
        if (fields.size() != 6 || fields[0] != "entry" || !ParseHexName(fields[1], &e->staged) ||
            !ParseHexName(fields[2], &e->target) || !ParseHexName(fields[3], &e->kept) ||
            !ParseIdentity(fields[4], fields[5], &e->fresh) || !e->fresh.present) {
            return false;
        }
        e->old.present = !e->kept.empty();
        e->oldUnknown = e->old.present;
        return true;
    }
    if (fields.size() != 8 || fields[0] != "entry" || !ParseHexName(fields[1], &e->target) ||
        !ParseHexName(fields[2], &e->staged) || !ParseHexName(fields[3], &e->kept) ||
        !ParseIdentity(fields[4], fields[5], &e->fresh)) {
        return false;
    }
    if (fields[6] == "?" && fields[7] == "?") {
        e->old.present = e->oldUnknown = true;
        return true;
    }
    return ParseIdentity(fields[6], fields[7], &e->old);
}

bool ParsePhase(std::string_view line, size_t entries, Journal *journal) {
    if (line == "phase commit") {
        journal->phase = CommitPhase::kCommit;
        return true;
    }
    constexpr std::string_view kUndo = "phase undo ";
    uint64_t count = 0;
    if (line.substr(0, kUndo.size()) != kUndo ||
        !ParseNumber(line.substr(kUndo.size()), entries, &count)) {
        return false;
    }
    journal->phase = CommitPhase::kUndo;
    journal->undoCount = static_cast<size_t>(count);
    return true;
}

// Writes `text` as the folder's journal: under a fresh name first, flushed, then renamed into
// place (over the present journal when `replace`) and the folder flushed, so that the journal
// appears only whole and on disk: a torn one is never read.
bool WriteJournalFile(const String &folder, const String &journalPath, const std::string &text,
                      bool replace) {
    String temporary;
    if (!PickFreshName(folder, "journal", &temporary)) return false;
    temporary = folder + temporary;
    std::FILE *file = platform::CreateNewFile(temporary.c_str(), platform::FileContent::kShared);
    if (file == nullptr) return false;
    const bool written =
        platform::WriteFile(file, text.data(), text.size()) && platform::FlushFile(file);
    const bool closed = platform::CloseFile(file);
    const bool placed = closed && written &&
                        (replace ? platform::ReplaceFile(temporary.c_str(), journalPath.c_str())
                                 : platform::MoveFile(temporary.c_str(), journalPath.c_str()));
    if (!placed) {
        platform::DeleteFile(temporary.c_str());
        return false;
    }
    return platform::FlushFolder(folder.c_str());
}

// ---- Resolving an unfinished commit ---------------------------------------------------------

// What a path of an entry holds, compared with the entry's identities. Sizes are compared
// first: a file is read for its CRC only when its size is the recorded one.
struct Seen {
    platform::EntryKind kind = platform::EntryKind::kUnknown;
    uint64_t size = 0;
    bool isNew = false;
    bool isOld = false;

    bool absent() const { return kind == platform::EntryKind::kMissing; }
};

Seen Look(const String &path, const FileIdentity *fresh, const FileIdentity *old, bool oldUnknown) {
    Seen seen;
    const platform::EntryStatus status = platform::LookAtEntry(path.c_str());
    seen.kind = status.kind;
    seen.size = status.size;
    if (status.kind != platform::EntryKind::kRegular) return seen;
    const bool sizeNew = fresh != nullptr && fresh->present && status.size == fresh->size;
    const bool sizeOld = old != nullptr && old->present && !oldUnknown && status.size == old->size;
    if (sizeNew || sizeOld) {
        FileIdentity measured;
        if (!MeasureFile(path, &measured)) {
            seen.kind = platform::EntryKind::kUnknown;
            return seen;
        }
        seen.isNew = sizeNew && measured.size == fresh->size && measured.crc == fresh->crc;
        seen.isOld = sizeOld && measured.size == old->size && measured.crc == old->crc;
    }
    // A journal of the first format knows nothing of the old file: any regular file that is not
    // the new one is taken for it, as that format's recovery did.
    if (old != nullptr && old->present && oldUnknown) seen.isOld = !seen.isNew;
    return seen;
}

std::string Describe(const Seen &seen) {
    switch (seen.kind) {
        case platform::EntryKind::kMissing:
            return "missing";
        case platform::EntryKind::kFolder:
            return "a folder";
        case platform::EntryKind::kLink:
            return "a link";
        case platform::EntryKind::kOther:
            return "not a regular file";
        case platform::EntryKind::kUnknown:
            return "unreadable";
        case platform::EntryKind::kRegular:
            break;
    }
    if (seen.isNew) return "the new file";
    if (seen.isOld) return "the old file";
    return "a file of " + std::to_string(seen.size) +
           " bytes that is neither the old nor the new one";
}

struct Rename {
    String from;
    String to;
};

// Plans and carries out one direction for a commit's entries. Every entry is looked at before
// anything moves; a plan that cannot be made touches nothing.
class Resolver {
  public:
    Resolver(const String &folder, const Journal &journal) : folder_(folder), journal_(journal) {}

    // The renames that finish the commit; false with `why` set when some entry can go neither
    // way it must.
    bool PlanForward(std::vector<Rename> *plan, std::string *why) {
        plan->clear();
        for (const CommitEntry &e : journal_.entries) {
            if (!ForwardEntry(e, plan, why)) return false;
        }
        return true;
    }

    // The renames that undo the first `count` entries (the others were never touched).
    bool PlanBack(size_t count, std::vector<Rename> *plan, std::string *why) {
        plan->clear();
        for (size_t i = count; i-- > 0;) {
            if (!BackEntry(journal_.entries[i], plan, why)) return false;
        }
        return true;
    }

    bool Carry(const std::vector<Rename> &plan) const {
        for (const Rename &r : plan) {
            if (!platform::MoveFile(r.from.c_str(), r.to.c_str())) return false;
        }
        return platform::FlushFolder(folder_.c_str());
    }

    // Once the set is whole: the journal goes first, then the staged and kept files it names.
    bool Finish(const String &journalPath) const {
        if (!platform::DeleteFile(journalPath.c_str()) || !platform::FlushFolder(folder_.c_str())) {
            return false;
        }
        for (const CommitEntry &e : journal_.entries) {
            for (const String *name : {&e.staged, &e.kept}) {
                if (name->empty()) continue;
                const String path = folder_ + *name;
                if (platform::LookAtEntry(path.c_str()).kind == platform::EntryKind::kRegular) {
                    platform::DeleteFile(path.c_str());
                }
            }
        }
        platform::FlushFolder(folder_.c_str());
        return true;
    }

  private:
    String At(const String &name) const { return folder_ + name; }

    Seen Target(const CommitEntry &e) const {
        return Look(At(e.target), &e.fresh, &e.old, e.oldUnknown);
    }
    Seen Staged(const CommitEntry &e) const { return Look(At(e.staged), &e.fresh, nullptr, false); }
    Seen Kept(const CommitEntry &e) const {
        return e.kept.empty() ? Seen{platform::EntryKind::kMissing}
                              : Look(At(e.kept), nullptr, &e.old, e.oldUnknown);
    }

    bool Refuse(std::string *why, const String &name, const char *role, const Seen &seen) const {
        *why =
            std::string(role) + "(" + AnsiPath(At(name).c_str()).text() + ") is " + Describe(seen);
        return false;
    }

    bool ForwardEntry(const CommitEntry &e, std::vector<Rename> *plan, std::string *why) const {
        const Seen target = Target(e);
        if (e.staged.empty()) {
            // A dropped file is moved aside; once it is gone from its name the entry is done,
            // whether its kept copy is still there or went with the clean-up of a finished
            // commit whose journal's removal did not reach the disk (on Windows a deletion is
            // not written through).
            if (target.absent()) return true;
            if (target.isOld && Kept(e).absent()) {
                plan->push_back({At(e.target), At(e.kept)});
                return true;
            }
            return Refuse(why, e.target, "the dropped file", target);
        }
        const Seen staged = Staged(e);
        if (staged.absent()) {
            return target.isNew ||
                   Refuse(why, e.target, "the new file is not staged and the target", target);
        }
        if (!staged.isNew) return Refuse(why, e.staged, "the staged file", staged);
        if (!e.old.present) {
            if (!target.absent()) return Refuse(why, e.target, "the target", target);
        } else if (target.isOld && Kept(e).absent()) {
            plan->push_back({At(e.target), At(e.kept)});
        } else if (!(target.absent() && Kept(e).isOld)) {
            return Refuse(why, e.target, "the target", target);
        }
        plan->push_back({At(e.staged), At(e.target)});
        return true;
    }

    bool BackEntry(const CommitEntry &e, std::vector<Rename> *plan, std::string *why) const {
        const Seen target = Target(e);
        if (!e.old.present) {
            if (target.absent()) return true;
            if (target.isNew && Staged(e).absent()) {
                plan->push_back({At(e.target), At(e.staged)});
                return true;
            }
            return Refuse(why, e.target, "the target", target);
        }
        if (target.isOld) return true;
        const Seen kept = Kept(e);
        if (!kept.isOld) {
            return Refuse(why, e.kept, "the kept old file", kept);
        }
        if (target.absent()) {
            plan->push_back({At(e.kept), At(e.target)});
            return true;
        }
        if (!e.staged.empty() && target.isNew && Staged(e).absent()) {
            plan->push_back({At(e.target), At(e.staged)});
            plan->push_back({At(e.kept), At(e.target)});
            return true;
        }
        return Refuse(why, e.target, "the target", target);
    }

    const String &folder_;
    const Journal &journal_;
};

}  // namespace

bool IsReservedName(StringView name) {
    // Compared without ASCII case: on Windows a name in another case is the same file.
    return IsFreshName(name, false) || EqualsAsciiFolded(name, "~nol_journal") ||
           EqualsAsciiFolded(name, "~nol_lock");
}

std::string FormatJournal(const Journal &journal) {
    std::string text(kJournalMagic);
    text += journal.phase == CommitPhase::kCommit
                ? "\nphase commit\n"
                : "\nphase undo " + std::to_string(journal.undoCount) + '\n';
    for (const CommitEntry &e : journal.entries) {
        text += "entry ";
        AppendHexName(&text, e.target);
        text += ' ';
        AppendHexName(&text, e.staged);
        text += ' ';
        AppendHexName(&text, e.kept);
        AppendIdentity(&text, e.fresh);
        if (e.oldUnknown) {
            text += " ? ?";  // carried over from a journal of the first format
        } else {
            AppendIdentity(&text, e.old);
        }
        text += '\n';
    }
    text += "end " + std::to_string(Crc(text)) + '\n';
    return text;
}

bool ParseJournal(std::string_view text, Journal *journal) {
    *journal = {};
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
    if (lineEnd == std::string_view::npos) return false;
    const std::string_view magic = body.substr(0, lineEnd);
    const bool first = magic == kFirstJournalMagic;
    if (!first && magic != kJournalMagic) return false;
    body.remove_prefix(lineEnd + 1);
    std::string_view phaseLine;
    if (!first) {
        lineEnd = body.find('\n');
        if (lineEnd == std::string_view::npos) return false;
        phaseLine = body.substr(0, lineEnd);
        body.remove_prefix(lineEnd + 1);
    }
    while (!body.empty()) {
        lineEnd = body.find('\n');
        if (lineEnd == std::string_view::npos) return false;
        CommitEntry e;
        if (!ParseEntry(SplitFields(body.substr(0, lineEnd)), first, &e) || !EntryIsSound(e)) {
            return false;
        }
        body.remove_prefix(lineEnd + 1);
        journal->entries.push_back(std::move(e));
    }
    if (journal->entries.empty()) return false;
    return first || ParsePhase(phaseLine, journal->entries.size(), journal);
}

// ---- SetCommit ----------------------------------------------------------------------------

SetCommit::SetCommit(PatternSession &session, const NolChar *folder)
    : s_(session), folder_(folder), journalPath_(folder_ + JournalName()) {}

SetCommit::~SetCommit() {
    // While a journal names them, the staged files belong to the next operation's recovery.
    if (journalOnDisk_) return;
    for (const String &path : stagedPaths_) platform::DeleteFile(path.c_str());
}

// Plain concatenation: `folder_` must already end in a separator.
String SetCommit::InFolder(const String &name) const {
    return folder_ + name;
}

bool SetCommit::Stage(const NolChar *workingPath, const String &target, const String &name) {
    const platform::EntryStatus status = platform::LookAtEntry(target.c_str());
    CommitEntry entry;
    entry.target = name;
    // Only a regular file may be replaced: a folder, link, FIFO or device in the way stops the
    // apply before anything moved, and so does a target that cannot be read for its identity.
    const bool hasOld = status.kind == platform::EntryKind::kRegular;
    if ((!hasOld && status.kind != platform::EntryKind::kMissing) ||
        !PickFreshName(folder_, "new", &entry.staged) ||
        (hasOld &&
         (!PickFreshName(folder_, "old", &entry.kept) || !MeasureFile(target, &entry.old)))) {
        return s_.Fail(ERR_DISK_ACCESS, "Can not move the new pattern file(%s) to (%s).",
                       AnsiPath(workingPath).text(), AnsiPath(target.c_str()).text());
    }
    const String staged = InFolder(entry.staged);
    // The staged file's identity comes from the bytes its writer saw reach the file, so that it
    // is not read back once more here; recovery still reads it before trusting it.
    if (!s_.CryptPatternFile(workingPath, staged.c_str(), true, &entry.fresh)) {
        return s_.FailKeepingCode(ERR_GENERIC, "Fail to encrypt new pattern file(%s) to (%s).",
                                  AnsiPath(workingPath).text(), AnsiPath(target.c_str()).text());
    }
    stagedPaths_.push_back(staged);
    // The replaced file's mode and owner carry over to its successor.
    if (hasOld && !platform::CopyFileAccess(target.c_str(), staged.c_str())) {
        return s_.Fail(ERR_DISK_ACCESS, "Can not move the new pattern file(%s) to (%s).",
                       AnsiPath(staged.c_str()).text(), AnsiPath(target.c_str()).text());
    }
    journal_.entries.push_back(std::move(entry));
    return true;
}

bool SetCommit::Drop(const String &target, const String &name) {
    const platform::EntryStatus status = platform::LookAtEntry(target.c_str());
    if (status.kind == platform::EntryKind::kMissing) return true;
    CommitEntry entry;
    entry.target = name;
    if (status.kind != platform::EntryKind::kRegular ||
        !PickFreshName(folder_, "old", &entry.kept) || !MeasureFile(target, &entry.old)) {
        return s_.Fail(ERR_DISK_ACCESS, "Can not remove the dropped pattern file(%s).",
                       AnsiPath(target.c_str()).text());
    }
    journal_.entries.push_back(std::move(entry));
    return true;
}

bool SetCommit::Commit() {
    if (journal_.entries.empty()) return true;
    const CommitEntry &first = journal_.entries.front();
    if (!WriteJournal()) {
        return s_.Fail(
            ERR_DISK_ACCESS, "Can not move the new pattern file(%s) to (%s).",
            AnsiPath(InFolder(first.staged.empty() ? first.kept : first.staged).c_str()).text(),
            AnsiPath(InFolder(first.target).c_str()).text());
    }
    const bool renamed = RenameAll();
    if (!renamed || !platform::FlushFolder(folder_.c_str())) {
        const CommitEntry &failed = journal_.entries[renamed ? 0 : placed_];
        s_.Fail(
            ERR_DISK_ACCESS, "Can not move the new pattern file(%s) to (%s).",
            AnsiPath(InFolder(failed.staged.empty() ? failed.kept : failed.staged).c_str()).text(),
            AnsiPath(InFolder(failed.target).c_str()).text());
        if (renamed) placed_ = journal_.entries.size();
        GoBack();
        return false;
    }
    FinishCleanly();
    return true;
}

bool SetCommit::WriteJournal() {
    const std::string text = FormatJournal(journal_);
    if (WriteJournalFile(folder_, journalPath_, text, false)) {
        journalOnDisk_ = true;
        return true;
    }
    // Without a durable journal no rename may start; one that reached its name but perhaps not
    // the disk is taken back, or, if even that fails, left for the next operation to finish.
    if (platform::LookAtEntry(journalPath_.c_str()).kind != platform::EntryKind::kMissing &&
        !(platform::DeleteFile(journalPath_.c_str()) && platform::FlushFolder(folder_.c_str()))) {
        journalOnDisk_ = true;
    }
    return false;
}

// A target moved aside must be the regular file the journal recorded: a folder or another file
// swapped in at the last moment goes back where it was and stops the commit.
bool SetCommit::CheckAside(const CommitEntry &e) const {
    const platform::EntryStatus status = platform::LookAtEntry(InFolder(e.kept).c_str());
    return status.kind == platform::EntryKind::kRegular && status.size == e.old.size;
}

bool SetCommit::RenameAll() {
    for (placed_ = 0; placed_ < journal_.entries.size(); ++placed_) {
        const CommitEntry &e = journal_.entries[placed_];
        const String target = InFolder(e.target);
        if (!e.kept.empty()) {
            if (!platform::MoveFile(target.c_str(), InFolder(e.kept).c_str())) return false;
            asidePending_ = true;
            if (!CheckAside(e)) {
                if (platform::MoveFile(InFolder(e.kept).c_str(), target.c_str())) {
                    asidePending_ = false;
                }
                return false;
            }
        }
        if (!e.staged.empty() && !platform::MoveFile(InFolder(e.staged).c_str(), target.c_str())) {
            return false;
        }
        asidePending_ = false;
    }
    return true;
}

void SetCommit::GoBack() {
    const size_t touched = placed_ + (asidePending_ ? 1 : 0);
    Resolver resolver(folder_, journal_);
    std::vector<Rename> plan;
    std::string why;
    bool undone = true;
    if (touched > 0) {
        // The decision is on disk before the first step back, so that an undo cut short is
        // continued as one. Were it not written, the recovery still finds one release or the
        // other, as the journal of a commit describes both.
        journal_.phase = CommitPhase::kUndo;
        journal_.undoCount = touched;
        WriteJournalFile(folder_, journalPath_, FormatJournal(journal_), true);
        undone = resolver.PlanBack(touched, &plan, &why) && resolver.Carry(plan);
    }
    if (undone && resolver.Finish(journalPath_)) {
        journalOnDisk_ = false;
        return;
    }
    s_.FailLine(
        "The update of folder(%s) could not be undone; the next operation on the folder "
        "finishes it.",
        AnsiPath(folder_.c_str()).text());
}

void SetCommit::FinishCleanly() {
    Resolver resolver(folder_, journal_);
    if (resolver.Finish(journalPath_)) {
        journalOnDisk_ = false;
        return;
    }
    s_.Log(LOG_WARNING,
           "The new set is in place in folder(%s), but not all of its update's files could "
           "be removed; the next operation on the folder removes them.",
           AnsiPath(folder_.c_str()).text());
}

// ---- Recovery -----------------------------------------------------------------------------

namespace {

class Recovery {
  public:
    Recovery(PatternSession &session, const NolChar *folder, bool destination)
        : s_(session),
          folder_(folder),
          journalPath_(folder_ + JournalName()),
          destination_(destination) {}

    bool Run() {
        const platform::EntryStatus status = platform::LookAtEntry(journalPath_.c_str());
        if (status.kind == platform::EntryKind::kMissing) {
            RemoveLeftovers();
            return true;
        }
        if (status.kind != platform::EntryKind::kRegular) {
            return Cannot("its journal(" + Path(JournalName()) + ") is not a readable file");
        }
        std::vector<uint8_t> bytes;
        if (platform::ReadWholeFile(journalPath_.c_str(), kMaxJournalBytes, &bytes) !=
                platform::ReadStatus::kOk ||
            !ParseJournal(
                std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
                &journal_)) {
            return Cannot("its journal is damaged");
        }
        Resolver resolver(folder_, journal_);
        std::vector<Rename> plan;
        std::string why;
        bool forward = journal_.phase == CommitPhase::kCommit && resolver.PlanForward(&plan, &why);
        if (!forward) {
            const size_t count =
                journal_.phase == CommitPhase::kUndo ? journal_.undoCount : journal_.entries.size();
            if (!resolver.PlanBack(count, &plan, &why)) return Cannot(why);
            if (journal_.phase == CommitPhase::kCommit) {
                // Decided once: an undo cut short from here on is continued as an undo.
                journal_.phase = CommitPhase::kUndo;
                journal_.undoCount = count;
                if (!WriteJournalFile(folder_, journalPath_, FormatJournal(journal_), true)) {
                    return CannotFinish();
                }
            }
        }
        if (!resolver.Carry(plan) || !resolver.Finish(journalPath_)) return CannotFinish();
        s_.Log(LOG_WARNING,
               forward ? "Finished an interrupted update of folder(%s): the new set is in place."
                       : "Undid an interrupted update of folder(%s): the old set is back in place.",
               AnsiPath(folder_.c_str()).text());
        RemoveLeftovers();
        return true;
    }

  private:
    std::string Path(const String &name) const { return AnsiPath((folder_ + name).c_str()).text(); }

    bool Cannot(const std::string &why) {
        return s_.Fail(ERR_DISK_ACCESS,
                       "The folder(%s) holds an unfinished update that can be neither finished nor "
                       "undone: %s.",
                       AnsiPath(folder_.c_str()).text(), why.c_str());
    }

    bool CannotFinish() {
        return s_.Fail(ERR_DISK_ACCESS, "Can not finish the interrupted update of folder(%s).",
                       AnsiPath(folder_.c_str()).text());
    }

    // Staged, kept and journal files that no journal names: an update interrupted before its
    // journal was written, or a clean-up cut short. Only in a folder this call commits into, and
    // only the exact names the commit makes.
    void RemoveLeftovers() {
        if (!destination_) return;
        platform::DirectoryEnumeration listing;
        platform::DirectoryEntry entry;
        if (!listing.Open((folder_ + Widen("*")).c_str(), &entry)) return;
        std::vector<String> leftovers;
        do {
            if (IsFreshName(entry.name, true)) leftovers.push_back(entry.name);
        } while (listing.Next(&entry));
        listing.Close();
        bool removed = false;
        for (const String &name : leftovers) {
            const String path = folder_ + name;
            if (platform::LookAtEntry(path.c_str()).kind != platform::EntryKind::kRegular ||
                !platform::DeleteFile(path.c_str())) {
                continue;
            }
            removed = true;
            s_.Log(LOG_WARNING, "Removed the file(%s) that an interrupted update left behind.",
                   AnsiPath(path.c_str()).text());
        }
        if (removed) platform::FlushFolder(folder_.c_str());
    }

    PatternSession &s_;
    String folder_;
    String journalPath_;
    bool destination_;
    Journal journal_;
};

}  // namespace

bool HasUnfinishedCommit(const NolChar *folder) {
    const String journal = String(folder) + JournalName();
    return platform::LookAtEntry(journal.c_str()).kind != platform::EntryKind::kMissing;
}

bool RecoverFolder(PatternSession &session, const NolChar *folder, bool destination) {
    Recovery recovery(session, folder, destination);
    return recovery.Run();
}

}  // namespace nol
