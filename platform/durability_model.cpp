// The power-cut model: a shadow of the watched folders' names and of their files' durable
// contents, kept up by the file operations of platform.h, and the rollback to it.
#include "platform/durability_model.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "platform/platform.h"
#include "platform/utf.h"

namespace nol::platform::durability {
namespace {

namespace fs = std::filesystem;

// Means "no index" for nodes, folders and changes alike. It is the largest size_t, so it must be
// tested for before it is used to index a vector.
constexpr size_t kNone = static_cast<size_t>(-1);

// The file operations' path in one spelling: UTF-8, '/' separators, none doubled or trailing.
std::string Normal(const NolChar *path) {
    // A null path becomes the empty string, in which Locate finds no slash and so no watched
    // folder.
    if (path == nullptr) return {};
    const std::string utf8 = Utf16ToUtf8(StringView(path));
    std::string out;
    for (char c : utf8) {
        if (c == '\\') c = '/';
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The key a name is found by: Windows names differ only beyond ASCII case.
std::string Key(std::string_view name) {
    std::string key(name);
#if defined(_WIN32)
    for (char &c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
#endif
    return key;
}

fs::path PathOf(const std::string &utf8) {
    // Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be
    // read in the platform's narrow encoding, which on Windows need not be UTF-8.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// An unreadable file gives nullopt and an empty one gives an empty string. Callers rely on the
// difference: the first is trouble for the model, the second is valid content.
std::optional<std::string> ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return bytes;
}

// One file's content, apart from its name. Nodes are referred to by their index in Model::nodes,
// so they are only appended until Reset; a deleted or replaced file keeps its node because the
// rollback may bring it back.
struct Node {
    std::optional<std::string> durable;  // none: never flushed, empty after a cut
    bool dirty = false;                  // written since its last flush
    std::optional<std::string> atCut;    // its content at the cut, or when it went
    size_t folder = kNone;               // where it is now (kNone: gone or outside)
    std::string name;
};

struct Entry {
    std::string name;  // as spelled
    size_t node = kNone;
};
using Names = std::map<std::string, Entry>;  // by Key(name)

// One pending change of a folder's names. It carries the node as well as the name, so that Survive
// can tell whether the name still stands for the same file when earlier changes were dropped.
struct NameChange {
    enum class Kind { kCreate, kRename, kDelete } kind;
    std::string from, to;  // names (to: kRename only)
    size_t node;
    bool replacing = false;
};

// `durable` is what the names fall back to after a cut, `current` what the run sees now, and
// `pending` the changes since the last flush in the order they happened, which is the order
// Survive applies them in.
struct Folder {
    std::string path;  // Normal form
    std::string key;
    Names durable, current;
    std::vector<NameChange> pending;
};

// All state of a run, guarded by `mutex`; the helpers that take a Model expect the caller to hold
// it.
struct Model {
    std::mutex mutex;
    std::vector<std::string> watch;  // Normal forms, for the next Start
    std::vector<Folder> folders;
    std::vector<Node> nodes;
    std::map<const void *, size_t> open;          // stream -> node
    std::map<const void *, std::string> streams;  // stream -> path, for the log
    std::vector<Operation> log;
    // Holds the first problem only, since later ones may just follow from it. When it is not
    // empty, RollBack reports it and leaves the disk as it is.
    std::string trouble;  // what the model could not follow
    bool cut = false;
};

// Kept outside the Model so that a hook can test it without taking the mutex.
std::atomic<bool> g_running{false};

Model &TheModel() {
    static Model *model = new Model;  // never destroyed: hooks may run during exit
    return *model;
}

// Matches the whole folder path, so a file in a subfolder of a watched folder is not followed
// unless that subfolder is watched itself.
size_t FolderOf(Model &m, const std::string &folderPath) {
    const std::string key = Key(folderPath);
    for (size_t i = 0; i < m.folders.size(); ++i) {
        if (m.folders[i].key == key) return i;
    }
    return kNone;
}

// A path's folder index (kNone when not watched) and its name.
std::pair<size_t, std::string> Locate(Model &m, const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {kNone, path};
    // "/tmp/x/a" splits into "/tmp/x" and "a". For "/a" the slash is at 0, and one character is
    // kept so that the folder is "/" and not empty.
    return {FolderOf(m, path.substr(0, slash == 0 ? 1 : slash)), path.substr(slash + 1)};
}

// The node must be in a watched folder: with `folder` at kNone the index would be out of range.
std::string CurrentPath(const Model &m, const Node &node) {
    return m.folders[node.folder].path + "/" + node.name;
}

// Where a stream writes now: a followed file's present name, else the name it was made under.
std::string StreamPath(const Model &m, const void *stream) {
    const auto node = m.open.find(stream);
    if (node != m.open.end() && m.nodes[node->second].folder != kNone) {
        return CurrentPath(m, m.nodes[node->second]);
    }
    // `streams` also holds files made outside the watched folders, and still names a file that was
    // deleted while open. A stream whose creation was not recorded gives an empty path.
    const auto path = m.streams.find(stream);
    return path == m.streams.end() ? std::string() : path->second;
}

// Hooks that log call this before they test `cut` or look for a watched folder, so the log covers
// operations the shadow ignores.
void Record(Model &m, Operation::Kind kind, std::string path, std::string to = {}) {
    m.log.push_back({FileOperationCount(), kind, std::move(path), std::move(to)});
}

// The node at `name` of folder `f` now; a name the model never saw is a file it cannot follow.
size_t NodeAt(Model &m, size_t f, const std::string &name) {
    const auto found = m.folders[f].current.find(Key(name));
    if (found != m.folders[f].current.end()) return found->second.node;
    if (m.trouble.empty()) {
        m.trouble = "an operation on " + m.folders[f].path + "/" + name +
                    ", which the model did not see made (not a regular file when it started?)";
    }
    return kNone;
}

void TakeContent(Model &m, size_t n) {
    Node &node = m.nodes[n];
    // A file not written since its flush still equals its durable content, and one that is gone
    // can no longer be read by name; what Deleting took of it before it went must stay.
    if (!node.dirty || node.folder == kNone) return;
    node.atCut = ReadAll(PathOf(CurrentPath(m, node)));
    if (!node.atCut && m.trouble.empty()) m.trouble = "cannot read " + CurrentPath(m, node);
}

void TakeCut(Model &m) {
    // Only the first call takes the state, whether it comes from CutReached, PendingChanges or
    // RollBack. From then on the hooks leave names and contents alone, so later activity cannot
    // alter what counts as pending.
    if (m.cut) return;
    m.cut = true;
    for (size_t n = 0; n < m.nodes.size(); ++n) TakeContent(m, n);
}

// Takes the name away but keeps the node and its contents, since the deletion is itself pending
// and may be undone.
void Unlink(Model &m, size_t f, const std::string &name, size_t n) {
    m.folders[f].current.erase(Key(name));
    m.folders[f].pending.push_back({NameChange::Kind::kDelete, name, {}, n});
    m.nodes[n].folder = kNone;
}

// What a surviving change of content leaves.
enum class Fate { kDropped, kKept, kTorn };

// Either `folder` and `index` are set, pointing into that folder's pending list, or `node` is; the
// others stay kNone.
struct Change {
    size_t folder = kNone, index = kNone;  // a name change
    size_t node = kNone;                   // or a content change
};

// The order is fixed: name changes folder by folder, then contents by node. Mask bits and random
// fates go by position in this list. With two name changes and one changed file, bits 0 and 1 are
// the names and bit 2 the content.
std::vector<Change> ChangesOf(const Model &m) {
    std::vector<Change> out;
    for (size_t f = 0; f < m.folders.size(); ++f) {
        for (size_t i = 0; i < m.folders[f].pending.size(); ++i) out.push_back({f, i, kNone});
    }
    for (size_t n = 0; n < m.nodes.size(); ++n) {
        const Node &node = m.nodes[n];
        // A dirty file counts only if its bytes differ from what a cut would leave. A file never
        // flushed and still empty is no change, as it would come back empty anyway.
        if (node.dirty && node.atCut && *node.atCut != node.durable.value_or(std::string()))
            out.push_back({kNone, kNone, n});
    }
    return out;
}

std::string Describe(const Model &m, const Change &c) {
    if (c.node != kNone) {
        const Node &node = m.nodes[c.node];
        // `atCut` can be read without a test because ChangesOf lists only nodes that have it.
        return "content of " + (node.name.empty() ? std::string("a deleted file") : node.name) +
               " (" + std::to_string(node.atCut->size()) + " bytes; durable " +
               (node.durable ? std::to_string(node.durable->size()) + " bytes" : "none") + ")";
    }
    const NameChange &n = m.folders[c.folder].pending[c.index];
    switch (n.kind) {
        case NameChange::Kind::kCreate:
            return "create " + n.from;
        case NameChange::Kind::kRename:
            return (n.replacing ? "replace " : "rename ") + n.from + " -> " + n.to;
        case NameChange::Kind::kDelete:
            return "delete " + n.from;
    }
    return {};
}

// Folder `f`'s names after the cut: the durable ones with the surviving changes on top, each
// change applied only where it still fits.
Names Survive(const Folder &folder, const std::vector<bool> &survives) {
    // Example: "data" is durable as node 0, "tmp" is created as node 1 and then replaces "data".
    // If both changes survive, "data" is node 1; if only the creation does, both names exist; if
    // only the rename does, "tmp" is not there to move and "data" stays node 0.
    Names names = folder.durable;
    for (size_t i = 0; i < folder.pending.size(); ++i) {
        if (!survives[i]) continue;
        const NameChange &c = folder.pending[i];
        const auto from = names.find(Key(c.from));
        const bool fromHere = from != names.end() && from->second.node == c.node;
        switch (c.kind) {
            case NameChange::Kind::kCreate:
                // A creation needs a free name. When "a" was deleted and made anew but the
                // deletion is dropped, the old "a" still holds the name and the new one does not
                // appear.
                if (from == names.end()) names[Key(c.from)] = {c.from, c.node};
                break;
            case NameChange::Kind::kRename:
                if (fromHere && (c.replacing || names.count(Key(c.to)) == 0)) {
                    // Erased before the new name is set: in a replacing rename that changes only
                    // the case of a name on Windows, both have the same key, and the other order
                    // would lose the file.
                    names.erase(from);
                    names[Key(c.to)] = {c.to, c.node};
                }
                break;
            case NameChange::Kind::kDelete:
                if (fromHere) names.erase(from);
                break;
        }
    }
    return names;
}

bool WriteAll(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test brings out errors that show only when the buffer is written.
    out.close();
    return !out.fail();
}

// Leaves `watch` and `log` alone: StartLocked still needs the first after this call, and
// Operations gives out the second after a run has ended.
void Reset(Model &m) {
    m.folders.clear();
    m.nodes.clear();
    m.open.clear();
    m.streams.clear();
    m.trouble.clear();
    m.cut = false;
}

void StartLocked(Model &m) {
    Reset(m);
    m.log.clear();
    for (const std::string &path : m.watch) {
        Folder folder;
        folder.path = path;
        folder.key = Key(path);
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(PathOf(path), error)) {
            if (!entry.is_regular_file(error)) continue;  // never followed, never touched
            const std::u8string u8 = entry.path().filename().u8string();
            const std::string name(u8.begin(), u8.end());
            Node node;
            node.durable = ReadAll(entry.path());
            if (!node.durable && m.trouble.empty()) m.trouble = "cannot read " + path + "/" + name;
            // The folder is appended only after this loop, so the present size is the index it
            // will get. The node's own index is taken the same way, before its push_back.
            node.folder = m.folders.size();
            node.name = name;
            folder.current[Key(name)] = {name, m.nodes.size()};
            m.nodes.push_back(std::move(node));
        }
        if (error && m.trouble.empty()) m.trouble = "cannot list " + path;
        // What is there at the start counts as durable, so both maps begin equal with nothing
        // pending.
        folder.durable = folder.current;
        m.folders.push_back(std::move(folder));
    }
}

}  // namespace

// ---- For tests -----------------------------------------------------------------------------

void Watch(const NolChar *folder) {
    // In the full form the library's own paths take (a drive on Windows).
    NolChar full[1024];
    const uint32_t length = GetFullPathName(folder, 1024, full);
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    // Falls back to the folder as given when the full path could not be had or does not fit the
    // buffer. The entry takes effect at the next start, not in a run already going.
    m.watch.push_back(Normal(length > 0 && length < 1024 ? full : folder));
}

void Start() {
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    FailFileOperationAt(0);
    StartLocked(m);
    // Set last, so that hooks begin only when the shadow is complete.
    g_running.store(true);
}

void StartWithCutAt(uint64_t k) {
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    StartLocked(m);
    FailFileOperationsFrom(k);
    g_running.store(true);
}

size_t PendingChanges() {
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    // When no cut has come yet, this call makes one: the model follows no further changes, though
    // file operations go on working.
    TakeCut(m);
    return ChangesOf(m).size();
}

std::string RollBack(const Survivors &survivors, bool *ok) {
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    FailFileOperationAt(0);
    g_running.store(false);
    // Contents must be read before anything below rewrites the folders.
    TakeCut(m);
    const std::vector<Change> changes = ChangesOf(m);
    // The engine's sequence is laid down by the C++ standard and its values are used directly, so
    // the same seed and the same changes give the same outcome on every platform.
    std::mt19937_64 random(survivors.value);
    std::vector<Fate> fates(changes.size(), Fate::kDropped);
    for (size_t i = 0; i < changes.size(); ++i) {
        switch (survivors.kind) {
            case Survivors::Kind::kNone:
                break;
            case Survivors::Kind::kAll:
                fates[i] = Fate::kKept;
                break;
            case Survivors::Kind::kMask:
                // A value of 5 keeps changes 0 and 2. The test of `i` comes first because shifting
                // a 64-bit value by 64 or more is undefined; changes from 64 on are dropped.
                if (i < 64 && (survivors.value >> i & 1)) fates[i] = Fate::kKept;
                break;
            case Survivors::Kind::kRandom: {
                const uint64_t roll = random() % 4;
                // Of four rolls, 0 and 1 drop the change, 2 keeps it and 3 tears it. A name cannot
                // survive in part, so the next line turns its torn fate into kept.
                fates[i] = roll < 2 ? Fate::kDropped : roll == 2 ? Fate::kKept : Fate::kTorn;
                if (fates[i] == Fate::kTorn && changes[i].node == kNone) fates[i] = Fate::kKept;
                break;
            }
        }
    }
    std::string report;
    for (size_t i = 0; i < changes.size(); ++i) {
        report += fates[i] == Fate::kDropped ? "dropped: "
                  : fates[i] == Fate::kKept  ? "kept: "
                                             : "torn: ";
        report += Describe(m, changes[i]) + "\n";
    }
    // Each node's content after the cut.
    std::vector<std::string> content(m.nodes.size());
    for (size_t n = 0; n < m.nodes.size(); ++n) {
        // The starting point is the last flushed content, or empty for a file never flushed;
        // surviving changes then replace it.
        content[n] = m.nodes[n].durable.value_or(std::string());
    }
    for (size_t i = 0; i < changes.size(); ++i) {
        const Change &c = changes[i];
        if (c.node == kNone || fates[i] == Fate::kDropped) continue;
        content[c.node] = *m.nodes[c.node].atCut;
        // The remainder gives a length from 0 to size - 1, so a torn content of 10 bytes keeps 0
        // to 9 of them. Empty content is left out, as it would divide by zero.
        if (fates[i] == Fate::kTorn && !content[c.node].empty()) {
            content[c.node].resize(random() % content[c.node].size());
        }
    }
    bool written = m.trouble.empty();
    if (!written) report += "the model could not follow: " + m.trouble + "\n";
    // A failure ends the work after the current folder, whose other names are still tried.
    for (size_t f = 0; written && f < m.folders.size(); ++f) {
        Folder &folder = m.folders[f];
        std::vector<bool> survives(folder.pending.size());
        for (size_t i = 0; i < changes.size(); ++i) {
            // Carries each fate back to its place in this folder's pending list. Content changes
            // have kNone as folder and never match.
            if (changes[i].folder == f) survives[changes[i].index] = fates[i] != Fate::kDropped;
        }
        const Names after = Survive(folder, survives);
        // Every name the run knew of is rewritten or removed; all other entries stay as they are.
        std::set<std::string> known;
        for (const auto &[key, entry] : folder.durable) known.insert(entry.name);
        for (const auto &[key, entry] : folder.current) known.insert(entry.name);
        for (const NameChange &c : folder.pending) {
            known.insert(c.from);
            if (!c.to.empty()) known.insert(c.to);
        }
        for (const std::string &name : known) {
            if (after.count(Key(name)) != 0) continue;
            std::error_code error;
            // A name that is already absent is no error here: remove then returns false and leaves
            // `error` clear.
            fs::remove(PathOf(folder.path + "/" + name), error);
            if (error) {
                written = false;
                report += "cannot remove " + name + ": " + error.message() + "\n";
            }
        }
        for (const auto &[key, entry] : after) {
            if (!WriteAll(PathOf(folder.path + "/" + entry.name), content[entry.node])) {
                written = false;
                report += "cannot write " + entry.name + "\n";
            }
        }
    }
    if (ok != nullptr) *ok = written;
    // Comes after the report, which is built from the nodes and pending lists cleared here.
    Reset(m);
    m.watch.clear();
    return report;
}

void Stop() {
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    g_running.store(false);
    FailFileOperationAt(0);
    Reset(m);
    m.watch.clear();
}

std::vector<Operation> Operations() {
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    return m.log;
}

// ---- Hooks ---------------------------------------------------------------------------------

void Created(const NolChar *path, const void *stream) {
    // Relaxed order is enough for this early way out, as the model's data is read and changed
    // under the mutex taken below.
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    const std::string normal = Normal(path);
    Record(m, Operation::Kind::kCreate, normal);
    // Done before the cut and folder tests, so that later writes and closes of any file created
    // during the run can be logged with a path.
    if (stream != nullptr) m.streams[stream] = normal;
    if (m.cut) return;
    const auto [f, name] = Locate(m, normal);
    if (f == kNone) return;
    Node node;
    node.dirty = true;  // a mapped file is written through its view, unseen
    node.folder = f;
    node.name = name;
    const size_t n = m.nodes.size();
    m.nodes.push_back(std::move(node));
    m.folders[f].current[Key(name)] = {name, n};
    m.folders[f].pending.push_back({NameChange::Kind::kCreate, name, {}, n});
    if (stream != nullptr) m.open[stream] = n;
}

void Written(const void *stream) {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    const auto found = m.open.find(stream);
    Record(m, Operation::Kind::kWrite, StreamPath(m, stream));
    if (m.cut || found == m.open.end()) return;
    m.nodes[found->second].dirty = true;
}

void FileFlushed(const void *stream) {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    const auto found = m.open.find(stream);
    // A file that was deleted or moved out of the watched folders has no path to read it back by,
    // so its flush is only logged.
    const bool followed = found != m.open.end() && m.nodes[found->second].folder != kNone;
    Record(m, Operation::Kind::kFlushFile, StreamPath(m, stream));
    if (m.cut || !followed) return;
    Node &node = m.nodes[found->second];
    // Reads back what the file holds now. The name stays pending: a new file with 100 flushed
    // bytes can still vanish whole if its folder was not flushed.
    node.durable = ReadAll(PathOf(CurrentPath(m, node)));
    if (!node.durable && m.trouble.empty()) m.trouble = "cannot read " + CurrentPath(m, node);
    node.dirty = false;
}

void Closed(const void *stream) {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    const auto found = m.open.find(stream);
    // The path must be looked up before the stream is forgotten below.
    Record(m, Operation::Kind::kClose, StreamPath(m, stream));
    // Closing makes nothing durable; the stream's address may come back for another file.
    if (found != m.open.end()) m.open.erase(found);
    m.streams.erase(stream);
}

void Deleting(const NolChar *path) {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    if (m.cut) return;
    const auto [f, name] = Locate(m, Normal(path));
    if (f == kNone) return;
    const auto found = m.folders[f].current.find(Key(name));
    // Saves unflushed content while it can still be read, since an undone deletion may need it. An
    // unknown name is passed over here; Deleted reports it through NodeAt.
    if (found != m.folders[f].current.end()) TakeContent(m, found->second.node);
}

void Deleted(const NolChar *path) {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    const std::string normal = Normal(path);
    Record(m, Operation::Kind::kDelete, normal);
    if (m.cut) return;
    const auto [f, name] = Locate(m, normal);
    if (f == kNone) return;
    const size_t n = NodeAt(m, f, name);
    if (n != kNone) Unlink(m, f, name, n);
}

// A rename on the disk at once, with the creation of the file it moves if that was pending.
void MoveDurably(Folder &folder, size_t n, const std::string &toName, bool replacing) {
    auto &pending = folder.pending;
    // A pending creation of "tmp" first becomes durable; then the durable entry of that node is
    // taken out and put back under the new name. Other pending changes stay pending.
    for (auto c = pending.begin(); c != pending.end(); ++c) {
        if (c->kind == NameChange::Kind::kCreate && c->node == n) {
            folder.durable[Key(c->from)] = {c->from, n};
            pending.erase(c);
            break;
        }
    }
    for (auto e = folder.durable.begin(); e != folder.durable.end(); ++e) {
        // Searched by node, because the durable name can differ from the one the file was just
        // moved from.
        if (e->second.node == n) {
            folder.durable.erase(e);
            break;
        }
    }
    if (replacing || folder.durable.count(Key(toName)) == 0) {
        folder.durable[Key(toName)] = {toName, n};
    }
}

void Moved(const NolChar *from, const NolChar *to, bool replacing, bool writeThrough) {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    const std::string source = Normal(from), target = Normal(to);
    Record(m, replacing ? Operation::Kind::kReplace : Operation::Kind::kMove, source, target);
    if (m.cut) return;
    const auto [f, fromName] = Locate(m, source);
    const auto [g, toName] = Locate(m, target);
    // A move between two folders that are not watched is only logged.
    if (f == kNone && g == kNone) return;
    size_t n = kNone;
    if (f != kNone) {
        n = NodeAt(m, f, fromName);
        if (n == kNone) return;
    }
    if (g != kNone) {
        const auto replaced = m.folders[g].current.find(Key(toName));
        // A file renamed onto its own name, or on Windows to another case of it, finds itself here
        // and must not be marked as gone.
        if (replaced != m.folders[g].current.end() && replaced->second.node != n) {
            m.nodes[replaced->second.node].folder = kNone;  // its content was taken by Deleting
        }
    }
    if (f == g) {
        // Erase first, then insert: with equal keys the other order would remove the entry just
        // made.
        m.folders[f].current.erase(Key(fromName));
        m.folders[f].current[Key(toName)] = {toName, n};
        if (writeThrough) {
            MoveDurably(m.folders[f], n, toName, replacing);
        } else {
            m.folders[f].pending.push_back(
                {NameChange::Kind::kRename, fromName, toName, n, replacing});
        }
        m.nodes[n].name = toName;
        return;
    }
    // Across folders each side is durable with its own folder's flush: a deletion here, a
    // creation there.
    if (f != kNone) Unlink(m, f, fromName, n);
    if (g == kNone) return;
    if (n == kNone) {
        // From outside: a file the model has not seen written, so not known to be durable.
        Node node;
        node.dirty = true;
        n = m.nodes.size();
        m.nodes.push_back(std::move(node));
    }
    m.nodes[n].folder = g;
    m.nodes[n].name = toName;
    m.folders[g].current[Key(toName)] = {toName, n};
    m.folders[g].pending.push_back({NameChange::Kind::kCreate, toName, {}, n});
}

void FolderFlushed(const NolChar *folder, bool flushes) {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    const std::string normal = Normal(folder);
    Record(m, Operation::Kind::kFlushFolder, normal);
    // Where the platform flushes nothing, the call is logged but the pending changes stay.
    if (m.cut || !flushes) return;
    const size_t f = FolderOf(m, normal);
    if (f == kNone) return;
    // Makes names durable, not contents: a file never flushed itself may keep its name and come
    // back empty. The pending list is cleared along with this, or its changes would be applied a
    // second time to names that already include them.
    m.folders[f].durable = m.folders[f].current;
    m.folders[f].pending.clear();
}

void AccessCopied(const NolChar *from, const NolChar *to) {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    Record(m, Operation::Kind::kCopyAccess, Normal(from), Normal(to));
}

void CutReached() {
    if (!g_running.load(std::memory_order_relaxed)) return;
    Model &m = TheModel();
    std::lock_guard lock(m.mutex);
    // `g_running` stays true, so operations can still be logged until RollBack or Stop.
    TakeCut(m);
}

}  // namespace nol::platform::durability
