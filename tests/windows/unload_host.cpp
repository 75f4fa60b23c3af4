// A Windows host that loads nolpatch.dll on demand, as many products do: LoadLibraryW, one call of
// every export, FreeLibrary, over and over; then the DLL kept loaded for many applies and builds.
// After each cycle it reads the process's handle count, its commit charge and the bytes in use in
// the C runtime's heap and in the process heap, and fails when any of them still grows once the
// first cycles are over: whatever the DLL makes on first use must go when it unloads.
//
//   unload_host cycles DLL ENGINE_DIR WORK_DIR [CYCLES [CALLS]]
//   unload_host control DLL MINIMAL_DLL [CYCLES]
//
// WORK_DIR is a folder the host fills with pattern sets of its own. Under Wine, freeing a DLL that
// imports ADVAPI32 while nothing else in the process holds ADVAPI32 leaves a block of the process
// heap behind (about 300 bytes; Wine's own doing). A real host has ADVAPI32 loaded anyway, and
// "cycles" loads it first. "control" measures that block: MINIMAL_DLL is a few lines of C that
// import ADVAPI32 and nothing of this project, and nolpatch.dll, loaded and freed the same way,
// must leave no more behind than it.
#include <windows.h>

#include <malloc.h>  // _heapwalk

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "protection/cipher.h"
#include "protection/container.h"

namespace {

// ---- What the process holds ----------------------------------------------------------------

// The process's handles. Windows counts them (GetProcessHandleCount); Wine 8 says 0 there, and
// asking it for the system's whole handle list while other processes come and go crashed its
// wineserver. So under Wine the handle values are tried one by one: the system hands out the
// lowest free value, so the first 256 values cover a process that holds a dozen or two, and a
// leak of even one handle a cycle shows in the count before it reaches the end.
long HandleCount() {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0) {
        return static_cast<long>(count);
    }
    long found = 0;
    for (uintptr_t value = 4; value <= 4 * 256; value += 4) {
        DWORD flags = 0;
        found += ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    }
    return found;
}

// PROCESS_MEMORY_COUNTERS: PagefileUsage is the commit charge (on Windows the private committed
// bytes; under Wine the anonymous memory the process has taken).
struct MemoryCounters {
    DWORD cb;
    DWORD pageFaultCount;
    SIZE_T peakWorkingSetSize, workingSetSize, quotaPeakPagedPoolUsage, quotaPagedPoolUsage,
        quotaPeakNonPagedPoolUsage, quotaNonPagedPoolUsage, pagefileUsage, peakPagefileUsage;
};
extern "C" BOOL WINAPI K32GetProcessMemoryInfo(HANDLE, MemoryCounters *, DWORD);

long long CommitCharge() {
    MemoryCounters counters = {};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long long>(counters.pagefileUsage);
}

// Bytes in use in the C runtime's heap (every DLL of the project allocates there) and in the
// process heap (where the system's own records go).
long long RuntimeHeapBytes() {
    _HEAPINFO info = {};
    long long used = 0;
    while (_heapwalk(&info) == _HEAPOK) {
        if (info._useflag == _USEDENTRY) used += static_cast<long long>(info._size);
    }
    return used;
}

long long ProcessHeapBytes() {
    const HANDLE heap = ::GetProcessHeap();
    PROCESS_HEAP_ENTRY entry = {};
    long long used = 0;
    ::HeapLock(heap);
    while (::HeapWalk(heap, &entry)) {
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) used += entry.cbData;
    }
    ::HeapUnlock(heap);
    return used;
}

struct Sample {
    long handles;
    long long commit;
    long long runtimeHeap;
    long long processHeap;
};

Sample Measure() {
    return {HandleCount(), CommitCharge(), RuntimeHeapBytes(), ProcessHeapBytes()};
}

// The samples of one loop, taken after each round; room for all of them is made first, so that
// the host's own bookkeeping moves no figure.
class Samples {
  public:
    Samples(const char *what, size_t rounds) : what_(what) { samples_.reserve(rounds + 1); }
    void Take(size_t round) {
        samples_.push_back(Measure());
        const Sample &s = samples_.back();
        if (round <= 3 || round % 25 == 0) {
            std::printf("%s %3zu: %ld handles, commit charge %lld KB, heaps %lld + %lld bytes\n",
                        what_, round, s.handles, s.commit / 1024, s.runtimeHeap, s.processHeap);
        }
    }
    // Growth from the sample after `warmUp` rounds to the last; true when no handle and no byte in
    // either heap was added, and the commit charge grew by less than `commitSlack` bytes a round.
    // (Under Wine it still creeps up by some hundred bytes a cycle for the first hundred or so
    // cycles, with both heaps flat, as their free space settles, then stays; what the DLLs lost
    // before was 73 KB to 400 KB a cycle.)
    bool Steady(size_t warmUp, long long commitSlack) const {
        const Sample &from = samples_[warmUp], &to = samples_.back();
        const long long rounds = static_cast<long long>(samples_.size() - 1 - warmUp);
        const long handles = to.handles - from.handles;
        const long long commit = to.commit - from.commit;
        const long long runtimeHeap = to.runtimeHeap - from.runtimeHeap;
        const long long processHeap = to.processHeap - from.processHeap;
        std::printf(
            "%s: %lld rounds after %zu: handles %+ld, commit charge %+lld KB (%+lld bytes a "
            "round), C runtime heap %+lld bytes, process heap %+lld bytes\n",
            what_, rounds, warmUp, handles, commit / 1024, commit / rounds, runtimeHeap,
            processHeap);
        return handles <= 0 && runtimeHeap <= 0 && processHeap <= 0 &&
               commit <= commitSlack * rounds;
    }
    long long ProcessHeapGrowth(size_t warmUp) const {
        return samples_.back().processHeap - samples_[warmUp].processHeap;
    }

  private:
    const char *what_;
    std::vector<Sample> samples_;
};

// ---- The sets and the calls ----------------------------------------------------------------

std::wstring Wide(const char *utf8) {
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring wide(units > 0 ? units - 1 : 0, L'\0');
    if (units > 1) ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), units);
    return wide;
}

bool WriteFileBytes(const std::wstring &path, const void *data, size_t size) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
    ::CloseHandle(file);
    return ok && written == size;
}

// An encrypted pattern file of `plain` content.
bool Pack(const std::wstring &path, std::string plain) {
    for (char &c : plain) c = static_cast<char>(c ^ nol::PlainMask());
    nol::UniqueBytes out;
    uint32_t length = 0;
    if (nol::CryptPatternBuffer(reinterpret_cast<const uint8_t *>(plain.data()),
                                static_cast<int32_t>(plain.size()), &out, &length, 1) != 0) {
        return false;
    }
    return WriteFileBytes(path, out.get(), length);
}

std::string Rules(int count, int changed) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "header RULE_" + std::to_string(i) + " Subject =~ /offer " +
                std::to_string(i == changed ? 9999 : i) + "/i\n";
    }
    return text;
}

struct Exports {
    decltype(&NolGetVersion) version;
    decltype(&NolIsLibRunnable) runnable;
    decltype(&NolGetHash) hash;
    decltype(&NolPatchBuild) build;
    decltype(&NolPatchApply) apply;
};

template <class Fn>
bool Find(HMODULE module, const char *name, Fn *fn) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(::GetProcAddress(module, name)));
    if (*fn == nullptr) std::fprintf(stderr, "%s is not exported\n", name);
    return *fn != nullptr;
}

bool Resolve(HMODULE module, Exports *e) {
    return Find(module, "NolGetVersion", &e->version) &&
           Find(module, "NolIsLibRunnable", &e->runnable) && Find(module, "NolGetHash", &e->hash) &&
           Find(module, "NolPatchBuild", &e->build) && Find(module, "NolPatchApply", &e->apply);
}

int32_t ShowErrors(uint32_t cmd, int32_t arg, const char *text, void *) {
    if (cmd == CMD_LOG && arg == LOG_ERROR && text != nullptr) std::fprintf(stderr, "%s\n", text);
    return 0;
}
int32_t Quiet(uint32_t, int32_t, const char *, void *) {
    return 0;
}

struct Folders {
    std::wstring engine, temp, oldSet, newSet, wrongSet, diff, rebuilt, dst;
};

bool MakeSets(const std::wstring &work, Folders *f) {
    f->temp = work + L"\\temp";
    f->oldSet = work + L"\\old";
    f->newSet = work + L"\\new";
    f->wrongSet = work + L"\\wrong";
    f->diff = work + L"\\update.diff";
    f->rebuilt = work + L"\\rebuilt.diff";
    f->dst = work + L"\\dst";
    ::CreateDirectoryW(work.c_str(), nullptr);
    for (const auto &folder : {f->temp, f->oldSet, f->newSet, f->wrongSet, f->dst}) {
        ::CreateDirectoryW(folder.c_str(), nullptr);
    }
    return Pack(f->oldSet + L"\\rules.cf", Rules(200, -1)) &&
           Pack(f->oldSet + L"\\senders.txt", Rules(30, -1)) &&
           Pack(f->newSet + L"\\rules.cf", Rules(200, 70)) &&
           Pack(f->newSet + L"\\senders.txt", Rules(31, -1)) &&
           Pack(f->wrongSet + L"\\rules.cf", Rules(199, -1)) &&
           Pack(f->wrongSet + L"\\senders.txt", Rules(30, -1));
}

int32_t Build(const Exports &e, const Folders &f, const std::wstring &diff) {
    const NolPbParams_t params = {f.oldSet.c_str(), f.newSet.c_str(), diff.c_str(), f.temp.c_str(),
                                  f.engine.c_str(), nullptr,          nullptr};
    return e.build(&params, 0, ShowErrors, nullptr, 0, 0);
}

int32_t Apply(const Exports &e, const Folders &f, const std::wstring &src, UserCallback callback) {
    const NolPaParams_t params = {src.c_str(),      f.diff.c_str(), f.dst.c_str(), f.temp.c_str(),
                                  f.engine.c_str(), nullptr,        nullptr};
    return e.apply(&params, 0, callback, nullptr, 0, 0);
}

// One call of every export; false when one of them does not give what it should.
bool CallEach(const Exports &e, const Folders &f) {
    char digest[17] = {};
    return std::strcmp(e.version(), "1.0.0.2062") == 0 &&
           e.runnable(f.engine.c_str(), Quiet, nullptr) &&
           e.hash(f.oldSet.c_str(), f.temp.c_str(), digest, sizeof digest, ShowErrors, nullptr, 0,
                  0) == ERR_SUCCESS &&
           Build(e, f, f.rebuilt) == ERR_SUCCESS &&
           Apply(e, f, f.oldSet, ShowErrors) == ERR_SUCCESS;
}

bool IsLoaded(const std::wstring &dll) {
    HMODULE module = nullptr;
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, dll.c_str(),
                                &module) != 0;
}

int RunCycles(const std::wstring &dll, const Folders &f, size_t cycles, size_t calls) {
    // Held by the host, as by any real program (see the top of this file).
    ::LoadLibraryW(L"advapi32.dll");
    // The difference file every apply uses, built once by a module freed afterwards.
    {
        HMODULE module = ::LoadLibraryW(dll.c_str());
        Exports e = {};
        if (module == nullptr || !Resolve(module, &e) || Build(e, f, f.diff) != ERR_SUCCESS) {
            std::fprintf(stderr, "the first build failed\n");
            return 1;
        }
        ::FreeLibrary(module);
    }

    Samples loads("load, call each export, unload", cycles);
    loads.Take(0);
    for (size_t cycle = 1; cycle <= cycles; ++cycle) {
        HMODULE module = ::LoadLibraryW(dll.c_str());
        Exports e = {};
        if (module == nullptr || !Resolve(module, &e) || !CallEach(e, f)) {
            std::fprintf(stderr, "cycle %zu failed\n", cycle);
            return 1;
        }
        if (!::FreeLibrary(module) || IsLoaded(dll)) {
            std::fprintf(stderr, "cycle %zu: the DLL stays loaded after FreeLibrary\n", cycle);
            return 1;
        }
        loads.Take(cycle);
    }

    HMODULE module = ::LoadLibraryW(dll.c_str());
    Exports e = {};
    if (module == nullptr || !Resolve(module, &e)) return 1;
    Samples kept("DLL kept loaded: apply, apply of a wrong set, build", calls);
    kept.Take(0);
    for (size_t call = 1; call <= calls; ++call) {
        // Failures must free as much as successes: every third call stops at the old set's check.
        bool ok = false;
        switch (call % 3) {
            case 0:
                ok = Build(e, f, f.rebuilt) == ERR_SUCCESS;
                break;
            case 1:
                ok = Apply(e, f, f.oldSet, ShowErrors) == ERR_SUCCESS;
                break;
            default:
                ok = Apply(e, f, f.wrongSet, Quiet) == ERR_SOURCE_MISMATCH;
                break;
        }
        if (!ok) {
            std::fprintf(stderr, "call %zu did not give what it should\n", call);
            return 1;
        }
        kept.Take(call);
    }
    ::FreeLibrary(module);

    const bool unloadSteady = loads.Steady(5, 4096);
    const bool keptSteady = kept.Steady(6, 4096);
    if (!unloadSteady || !keptSteady) return 1;
    std::printf(
        "unload_host: steady\n");  // what the test looks for: a run that ended early is no pass
    return 0;
}

// Loads and frees `dll` (calling `function` once each time, when given); the process heap's growth
// a cycle after the first few.
long long ProcessHeapPerCycle(const char *what, const std::wstring &dll, const char *function,
                              size_t cycles) {
    Samples samples(what, cycles);
    samples.Take(0);
    for (size_t cycle = 1; cycle <= cycles; ++cycle) {
        HMODULE module = ::LoadLibraryW(dll.c_str());
        if (module == nullptr) return -1;
        if (function != nullptr) {
            const auto fn = reinterpret_cast<const char *(*)()>(
                reinterpret_cast<void *>(::GetProcAddress(module, function)));
            if (fn == nullptr) return -1;
            fn();
        }
        ::FreeLibrary(module);
        samples.Take(cycle);
    }
    samples.Steady(5, 0);
    return samples.ProcessHeapGrowth(5) / static_cast<long long>(cycles - 5);
}

int RunControl(const std::wstring &dll, const std::wstring &minimal, size_t cycles) {
    if (IsLoaded(L"advapi32.dll")) {
        std::fprintf(stderr, "ADVAPI32 is loaded already: the control measures nothing\n");
        return 1;
    }
    const long long minimalGrowth =
        ProcessHeapPerCycle("minimal DLL importing ADVAPI32", minimal, nullptr, cycles);
    const long long ownGrowth =
        ProcessHeapPerCycle("nolpatch.dll, NolGetVersion", dll, "NolGetVersion", cycles);
    std::printf(
        "process heap a cycle without ADVAPI32 held: minimal DLL %+lld bytes, nolpatch.dll "
        "%+lld bytes\n",
        minimalGrowth, ownGrowth);
    if (minimalGrowth < 0 || ownGrowth < 0 || ownGrowth > minimalGrowth) return 1;
    std::printf("unload_host: steady\n");
    return 0;
}

size_t Count(int argc, char **argv, int index, size_t fallback) {
    return argc > index ? static_cast<size_t>(std::strtoul(argv[index], nullptr, 10)) : fallback;
}

}  // namespace

int main(int argc, char **argv) {
    // Every line out at once: under Wine this host's buffered output was now and then lost after
    // some rounds of walking the process heap (with no code of the project loaded yet).
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cycles" && argc >= 5) {
        Folders f;
        f.engine = Wide(argv[3]);
        if (!MakeSets(Wide(argv[4]), &f)) {
            std::fprintf(stderr, "cannot write the pattern sets in %s\n", argv[4]);
            return 1;
        }
        const size_t cycles = Count(argc, argv, 5, 100), calls = Count(argc, argv, 6, 200);
        if (cycles < 10 || calls < 10) return 64;
        return RunCycles(Wide(argv[2]), f, cycles, calls);
    }
    if (mode == "control" && argc >= 4) {
        const size_t cycles = Count(argc, argv, 4, 50);
        if (cycles < 10) return 64;
        return RunControl(Wide(argv[2]), Wide(argv[3]), cycles);
    }
    std::fprintf(stderr,
                 "usage: unload_host cycles DLL ENGINE_DIR WORK_DIR [CYCLES [CALLS]]\n"
                 "       unload_host control DLL MINIMAL_DLL [CYCLES]\n");
    return 64;
}
