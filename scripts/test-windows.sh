#!/usr/bin/env bash
# Builds the Windows x64 DLLs, tools and tests from Linux (mingw-w64) and runs the whole test suite
# under headless Wine, then checks that Linux and Windows speak the same bytes:
#
#   bash scripts/test-windows.sh
#
# Steps: installs what is missing (apt-get), cross-builds the dependencies into a cached prefix
# (scripts/build-win-deps.sh), builds the win-release preset, runs ctest under Wine with the ANSI
# code page 1252, and fails when ctest ran no test, when a test target was not built, or when a
# test would "pass" without running a Windows program: Wine started on a host program (it exits 0
# unrun), or a host program that is given no Windows program and emulator to drive. Then the
# interoperability check between nolpatch.dll and the Linux libnolpatch.so, each driven by the
# same small host (tests/commit/commit_host): difference files built on one side apply on the
# other for the build options 0..3, the encrypted results are byte-identical and give the same
# digest, the difference files and the engine's are byte-identical for the same inputs, and the
# Windows side works end to end in folders whose names are outside the ANSI code page.
# Env: JOBS (default nproc), NOL_WINEPREFIX (default /tmp/nol-wine-<uid>), NOL_WIN_PREFIX,
# NOL_LINUX_BUILD (the Linux build to check against; default build/release, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
t0=$EPOCHREALTIME
step() { printf '== windows [%5.1fs] %s\n' "$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{print b-a}')" "$*"; }

# ---- Packages ------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev
          cmake ninja-build libgtest-dev libgmock-dev python3 binutils-mingw-w64-x86-64
          nlohmann-json3-dev autoconf automake libtool locales)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- Wine: headless, a prefix of our own, code page 1252 ------------------------------------
# Started first: the prefix is made while the dependencies build, and the build's own try_run
# checks find a wineserver.
export WINEPREFIX=${NOL_WINEPREFIX:-/tmp/nol-wine-$(id -u)} WINEDEBUG=-all WINEARCH=win64
export LC_ALL=C.UTF-8
unset DISPLAY
prefix_job=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "new Wine prefix $WINEPREFIX (in the background)"
  (wineboot -i </dev/null >/dev/null 2>&1 || true; wineserver -w) &
  prefix_job=$!
fi

# ---- Dependencies and the cross build ------------------------------------------------------
step "dependencies (cached)"
JOBS=$jobs bash scripts/build-win-deps.sh
step "configure and build (win-release)"
cmake --preset win-release >/dev/null
cmake --build --preset win-release -j "$jobs"
build=$root/build/win-release

if [ -n "$prefix_job" ]; then
  wait "$prefix_job"
  [ -f "$WINEPREFIX/system.reg" ] || { echo "FAILED: no Wine prefix at $WINEPREFIX" >&2; exit 1; }
fi
# The wineserver and Wine's services are started detached: started by the first test, they would
# keep ctest's output pipe open and ctest waiting for them.
wineserver -p </dev/null >/dev/null 2>&1 || true  # already running is fine
wine wineboot </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# ---- The suite under Wine ------------------------------------------------------------------
step "ctest under Wine"
set +e
# A test that fails is run once more: under load Wine now and then fails to start a test
# process at all (it "fails" in 0.00 s with no output), which a fault of ours does not do twice.
# Each failure's output is kept in the log.
# The engine's option sweep gives the same bytes on both platforms (the interoperability check
# below compares every option's difference file), so it runs on Linux only.
ctest --preset win-release -j "$jobs" --repeat until-pass:2 --output-on-failure \
  -E '^DeltaCore\.DefaultIsNeverLargerThanAnyOtherOption$' 2>&1 |
  tee "$build/ctest-wine.log"
status=${PIPESTATUS[0]}
set -e
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$build/ctest-wine.log" | tail -n1 || true)
total=$(sed -n 's/.* out of \([0-9]*\).*/\1/p' <<<"$summary")
if [ -z "$total" ] || [ "$total" -eq 0 ]; then
  echo "FAILED: ctest ran no test under Wine" >&2
  exit 1
fi

# ---- No test that passes without running a Windows program ---------------------------------
# Checked after the run, when the programs that tests install for other tests exist too.
step "checking the test commands"
ctest --test-dir "$build" --show-only=json-v1 >"$build/tests.json"
python3 - "$build/tests.json" <<'PYTHON'
import json, os, sys
tests = json.load(open(sys.argv[1]))["tests"]

def is_windows_program(path):
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"MZ"
    except OSError:
        return False

def given(test):
    """The words of the command line and of the environment the test is given."""
    words = list(test.get("command") or [])
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            words += [item.split("=", 1)[-1] for item in prop["value"]]
    return [part.split("=", 1)[-1] for word in words for part in word.split(";")]

# Host programs that check the Windows outputs without running them: the export table, the
# public header compiled by the cross compilers, the install layout.
STATIC_CHECKS = {"pe_exports.sh", "shipped_binaries.py", "x86_64-w64-mingw32-gcc-posix",
                 "x86_64-w64-mingw32-g++-posix"}
# Host programs that serve the Windows tests rather than test anything: the web server the
# fetcher's tests talk to on 127.0.0.1, started and stopped by a fixture.
SERVICES = {"fetch_server.py"}
bad = []
for test in tests:
    command = test.get("command") or []
    name = test["name"]
    if name.endswith("_NOT_BUILT") or not command:
        bad.append(f"{name}: its target was not built")
        continue
    program = os.path.basename(command[0])
    if program in ("wine", "wine64"):
        # The emulator must start a Windows program: `wine /usr/bin/python3` exits 0 unrun.
        target = command[1] if len(command) > 1 else ""
        if not is_windows_program(target):
            bad.append(f"{name}: the emulator runs {target!r}, not a Windows program")
        continue
    if {program, os.path.basename(command[1]) if len(command) > 1 else ""} & STATIC_CHECKS:
        continue
    if program == "cmake" and command[1:2] == ["--install"]:
        continue
    if any(os.path.basename(word) in SERVICES for word in command[1:2]):
        continue
    # A host program (Python, a cmake script) that drives a Windows program must be given both
    # the program and the emulator, or it can only test itself.
    words = given(test)
    if not (any(is_windows_program(w) for w in words) and
            any(os.path.basename(w) in ("wine", "wine64") for w in words)):
        bad.append(f"{name}: {command[0]} is given no Windows program to run through the emulator")
if not tests:
    bad.append("ctest lists no test")
for line in bad:
    print("FAILED:", line, file=sys.stderr)
if not bad:
    print(f"   {len(tests)} tests, each runs a Windows program or checks the Windows outputs")
sys.exit(1 if bad else 0)
PYTHON
[ "$status" -eq 0 ] || { echo "FAILED: tests failed under Wine" >&2; exit "$status"; }

# ---- Exports and imports -------------------------------------------------------------------
step "exports, imports and version resources of the binaries that ship (README's table)"
python3 tests/windows/shipped_binaries.py README.md "$build"
for module in "$build"/bin/*.exe "$build"/bin/*.dll "$build"/engine/*.dll; do
  for name in $(x86_64-w64-mingw32-objdump -p "$module" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case $(tr 'A-Z' 'a-z' <<<"$name") in
      kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|shell32.dll|ole32.dll|nolpatch.dll) ;;
      winhttp.dll) ;;  # the update channel's HTTP client, a system DLL
      *) echo "FAILED: $module imports $name" >&2; exit 1 ;;
    esac
  done
done

# ---- Interoperability with the Linux build --------------------------------------------------
step "interoperability of nolpatch.dll with the Linux library"
linux=${NOL_LINUX_BUILD:-$root/build/release}
if [ ! -f "$linux/CMakeCache.txt" ]; then
  if [ "$linux" = "$root/build/release" ]; then
    cmake --preset release >/dev/null
  else
    cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
fi
cmake --build "$linux" -j "$jobs" --target commit_host nol-engine pbld64 patchw64
lin_host=$linux/tests/commit/commit_host
lin_engine_cli=$linux/diffengine/tools/nol-engine
win_host=$build/bin/commit_host.exe
win_engine_cli=$build/bin/nol-engine.exe
for program in "$lin_host" "$lin_engine_cli" "$win_host" "$win_engine_cli"; do
  [ -f "$program" ] || { echo "FAILED: $program was not built" >&2; exit 1; }
done
grep -q 'nolpatch.dll' <(x86_64-w64-mingw32-objdump -p "$win_host") ||
  { echo "FAILED: $win_host does not use nolpatch.dll" >&2; exit 1; }
work=$(mktemp -d /tmp/nol-interop.XXXXXX)
trap 'rm -rf "$work"; wineserver -k >/dev/null 2>&1 || true' EXIT
# Windows paths of the same files: Wine's Z: drive is the Linux root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
lin() { "$lin_host" "$@"; }
win() {
  local args=() a
  for a in "$@"; do
    case $a in /*) args+=("$(winpath "$a")") ;; *) args+=("$a") ;; esac
  done
  wine "$win_host" "${args[@]}"
}

python3 scripts/make-sample-set.py "$work/plain" >/dev/null
for release in release-1 release-2; do
  mkdir -p "$work/$release"
  for file in "$work/plain/$release"/*; do
    lin pack "$file" "$work/$release/$(basename "$file")"
  done
done
# The Windows side works in folders whose names are outside the ANSI code page.
cjk=$work/更新-データ
mkdir -p "$cjk/temp" "$work/temp"
cp -r "$work/release-1" "$cjk/old"
cp -r "$work/release-2" "$cjk/new"
expected=$(lin hash "$work/release-2" "$work/temp")
[ "$(win hash "$cjk/new" "$cjk/temp" | tr -d '\r')" = "$expected" ] ||
  { echo "FAILED: the two libraries give different digests of one set" >&2; exit 1; }
for option in 0 1 2 3; do
  d=$work/option-$option
  mkdir -p "$d"
  # The same build on both sides gives the same difference file.
  lin build "$work/release-1" "$work/release-2" "$d/linux.diff" "$work/temp" "$linux/engine" "$option"
  win build "$cjk/old" "$cjk/new" "$cjk/windows-$option.diff" "$cjk/temp" "$build/engine" "$option"
  cmp "$d/linux.diff" "$cjk/windows-$option.diff"
  # Each side applies the other's difference file, and the results are the new set, byte for byte.
  mkdir -p "$d/on-linux" "$cjk/new-$option"
  lin apply "$work/release-1" "$cjk/windows-$option.diff" "$d/on-linux" "$work/temp" "$linux/engine"
  win apply "$cjk/old" "$d/linux.diff" "$cjk/new-$option" "$cjk/temp" "$build/engine"
  diff -r "$d/on-linux" "$work/release-2"
  diff -r "$cjk/new-$option" "$work/release-2"
  lin_hash=$(lin hash "$d/on-linux" "$work/temp")
  win_hash=$(win hash "$cjk/new-$option" "$cjk/temp" | tr -d '\r')
  [ "$lin_hash" = "$expected" ] && [ "$win_hash" = "$expected" ] ||
    { echo "FAILED: digests differ (option $option): $lin_hash $win_hash $expected" >&2; exit 1; }
  # The engine alone: the same difference file for the same inputs.
  old=$work/plain/release-1/antispam_rules.cf new=$work/plain/release-2/antispam_rules.cf
  "$lin_engine_cli" build "$old" "$new" "$d/engine-linux.rtp" --option "$option" \
    --engine "$linux/engine" >/dev/null
  wine "$win_engine_cli" build "$(winpath "$old")" "$(winpath "$new")" \
    "$(winpath "$d/engine-windows.rtp")" --option "$option" \
    --engine "$(winpath "$build/engine")" >/dev/null
  cmp "$d/engine-linux.rtp" "$d/engine-windows.rtp"
  echo "   option $option: difference files identical, applied both ways, digest $expected"
done
# An x86-64 executable whose code moved against its data: the engine predicts its references,
# and both sides must do so alike.
python3 - "$work/code.old" "$work/code.new" <<'PY'
import struct, sys
def program(grow):
    functions, body, page = 3000, 48, 4096
    starts, end = [], 64
    for f in range(functions):
        starts.append(end)
        end += body + (grow if f == 2 else 0)
    data = (end // page + 1) * page
    out = bytearray(b"\x90" * (data + page))
    out[0:7] = b"\x7fELF\x02\x01\x01"
    out[18:20] = b"\x3e\x00"
    for k in range(data, len(out)):
        out[k] = k * 37 // 5 & 0xFF
    for f, at in enumerate(starts):
        out[at + 8] = 0xE8
        out[at + 9:at + 13] = struct.pack("<i", starts[f * 13 % functions] - (at + 13))
        out[at + 20:at + 23] = b"\x48\x8d\x05"
        out[at + 23:at + 27] = struct.pack("<i", data + f % 256 * 16 - (at + 27))
    return bytes(out)
for path, grow in zip(sys.argv[1:], (0, 24)):
    open(path, "wb").write(program(grow))
PY
"$lin_engine_cli" build "$work/code.old" "$work/code.new" "$work/code-linux.rtp" \
  --engine "$linux/engine" >/dev/null
wine "$win_engine_cli" build "$(winpath "$work/code.old")" "$(winpath "$work/code.new")" \
  "$(winpath "$work/code-windows.rtp")" --engine "$(winpath "$build/engine")" >/dev/null
cmp "$work/code-linux.rtp" "$work/code-windows.rtp"
"$lin_engine_cli" apply "$work/code.old" "$work/code-windows.rtp" "$work/code-on-linux" \
  --engine "$linux/engine" >/dev/null
wine "$win_engine_cli" apply "$(winpath "$work/code.old")" "$(winpath "$work/code-linux.rtp")" \
  "$(winpath "$work/code-on-windows")" --engine "$(winpath "$build/engine")" >/dev/null
cmp "$work/code-on-linux" "$work/code.new"
cmp "$work/code-on-windows" "$work/code.new"
echo "   moved code: difference files identical ($(stat -c %s "$work/code-linux.rtp") bytes for" \
  "$(stat -c %s "$work/code.new")), applied both ways"
# The working files are removed on both sides, but for the joined old set that an apply leaves.
for temp in "$cjk/temp" "$work/temp"; do
  left=$(ls -A "$temp" | grep -vx '~ro_old.ptn' || true)
  [ -z "$left" ] || { echo "FAILED: working files left in $temp: $left" >&2; exit 1; }
done

# ---- Code pages ------------------------------------------------------------------------------
# Names are stored in the host's ANSI code page. Wine takes a process's code page from LC_ALL
# (ja_JP.UTF-8: 932), and needs the locale compiled for the file names to stay UTF-8 on disk: it
# is made in a folder of our own (LOCPATH), nothing installed.
step "code pages: an ASCII set crosses between 1252 and 932 hosts, a Latin-1 one fails as documented"
locales=$work/locales
mkdir -p "$locales"
localedef -i ja_JP -f UTF-8 "$locales/ja_JP.UTF-8" >/dev/null 2>&1 || true
[ -d "$locales/ja_JP.UTF-8" ] || { echo "FAILED: localedef made no ja_JP.UTF-8" >&2; exit 1; }
tool=$build/bin/nolpatch.exe
engine=$(winpath "$build/engine")
at1252() { LC_ALL=C.UTF-8 wine "$tool" "$@"; }
at932() { LOCPATH=$locales LC_ALL=ja_JP.UTF-8 wine "$tool" "$@"; }
digest_at() { "$1" hash "$2" 2>/dev/null | tr -d '\r' | cut -d' ' -f1; }
cp=$work/code-pages
for kind in ascii latin; do
  for release in 1 2; do
    mkdir -p "$cp/$kind-$release"
    for file in "$work/plain/release-$release"/antispam_rules.cf "$work/plain/release-$release"/url_patterns.txt; do
      name=$(basename "$file")
      [ $kind = latin ] && name="règles-$name"
      lin pack "$file" "$cp/$kind-$release/$name"
    done
  done
done
# ASCII names: the same difference file built at either code page, applied at the other, and
# one digest everywhere.
at1252 build --engine "$engine" "$cp/ascii-1" "$cp/ascii-2" "$cp/ascii-1252.diff"
at932 build --engine "$engine" "$cp/ascii-1" "$cp/ascii-2" "$cp/ascii-932.diff"
cmp "$cp/ascii-1252.diff" "$cp/ascii-932.diff"
at932 apply --engine "$engine" "$cp/ascii-1" "$cp/ascii-1252.diff" "$cp/ascii-on-932"
at1252 apply --engine "$engine" "$cp/ascii-1" "$cp/ascii-932.diff" "$cp/ascii-on-1252"
expected=$(digest_at at1252 "$cp/ascii-2")
for check in "at932 $cp/ascii-on-932" "at1252 $cp/ascii-on-932" "at932 $cp/ascii-on-1252" "at932 $cp/ascii-2"; do
  [ "$(digest_at $check)" = "$expected" ] || { echo "FAILED: digest of $check" >&2; exit 1; }
done
echo "   ASCII names: one difference file and one digest ($expected) at code pages 1252 and 932"
# Latin-1 names: built at 1252 with the warning, they digest otherwise at 932, a 932 host cannot
# apply the difference file, and a 932 host cannot build from them.
at1252 build --engine "$engine" "$cp/latin-1" "$cp/latin-2" "$cp/latin.diff" 2>"$cp/build.err"
grep -q "not ASCII; names are stored in this host's ANSI code page (1252)" "$cp/build.err" ||
  { cat "$cp/build.err"; echo "FAILED: no warning about names that are not ASCII" >&2; exit 1; }
set +e
at932 apply --engine "$engine" "$cp/latin-1" "$cp/latin.diff" "$cp/latin-on-932" 2>"$cp/apply.err"
status=$?
at932 build --engine "$engine" "$cp/latin-1" "$cp/latin-2" "$cp/latin-932.diff" 2>"$cp/build932.err"
build_status=$?
set -e
[ "$status" -eq 4 ] && grep -q "is not existing" "$cp/apply.err" ||
  { cat "$cp/apply.err"; echo "FAILED: the apply at 932 gave $status, not 4 'is not existing'" >&2; exit 1; }
[ "$build_status" -eq 5 ] && grep -q "cannot be written in this host's ANSI code page (932)" "$cp/build932.err" ||
  { cat "$cp/build932.err"; echo "FAILED: the build at 932 gave $build_status" >&2; exit 1; }
[ "$(digest_at at1252 "$cp/latin-2")" != "$(digest_at at932 "$cp/latin-2" 2>/dev/null)" ] ||
  { echo "FAILED: a Latin-1 set digests alike at 1252 and 932" >&2; exit 1; }
echo "   Latin-1 names: apply at 932 fails with 4 (source file not existing), build at 932 refused,"
echo "   digests differ between 1252 and 932"
step "done: the Windows suite passed under Wine and both platforms speak the same bytes"
