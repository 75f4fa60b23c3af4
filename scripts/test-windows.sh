#!/usr/bin/env bash
# Builds the Windows x64 DLLs, tools and tests from Linux (mingw-w64) and runs the whole test suite
# under headless Wine, then checks that Linux and Windows speak the same bytes:
#
#   bash scripts/test-windows.sh
#
# Steps: installs what is missing (apt-get), cross-builds the dependencies into a cached prefix
# (scripts/build-win-deps.sh), builds the win-release preset, runs ctest under Wine with the ANSI
# code page 1252, and fails when ctest ran no test, when a test target was not built, or when a
# test would "pass" by running Wine on something that is not a Windows program. Then the
# interoperability check against the Linux release build (build/release, built here when
# missing): difference files built on one side apply on the other for the build options 0..3,
# with byte-identical results and digests, and the engine's difference files are byte-identical.
# Env: JOBS (default nproc), NOL_WINEPREFIX (default /tmp/nol-wine-<uid>), NOL_WIN_PREFIX.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
t0=$EPOCHREALTIME
step() { printf '== windows [%5.1fs] %s\n' "$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{print b-a}')" "$*"; }

# ---- Packages ------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev
          cmake ninja-build libgtest-dev libgmock-dev python3 binutils-mingw-w64-x86-64)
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

# ---- Dependencies and the cross build ------------------------------------------------------
step "dependencies (cached)"
JOBS=$jobs bash scripts/build-win-deps.sh
step "configure and build (win-release)"
cmake --preset win-release >/dev/null
cmake --build --preset win-release -j "$jobs"
build=$root/build/win-release

# ---- Wine: headless, a prefix of our own, code page 1252 ------------------------------------
export WINEPREFIX=${NOL_WINEPREFIX:-/tmp/nol-wine-$(id -u)} WINEDEBUG=-all WINEARCH=win64
export LC_ALL=C.UTF-8
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "new Wine prefix $WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w
fi
# The wineserver and Wine's services are started detached: started by the first test, they would
# keep ctest's output pipe open and ctest waiting for them.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# ---- No test that passes without running a Windows program ---------------------------------
step "checking the test commands"
ctest --test-dir "$build" --show-only=json-v1 >"$build/tests.json"
python3 - "$build/tests.json" <<'EOF'
import json, os, sys
tests = json.load(open(sys.argv[1]))["tests"]
bad = []
for test in tests:
    command = test.get("command") or []
    name = test["name"]
    if name.endswith("_NOT_BUILT"):
        bad.append(f"{name}: its target was not built")
        continue
    if command and os.path.basename(command[0]) in ("wine", "wine64"):
        # The emulator must start a Windows program: `wine /usr/bin/python3` exits 0 unrun.
        program = command[1] if len(command) > 1 else ""
        try:
            with open(program, "rb") as f:
                is_pe = f.read(2) == b"MZ"
        except OSError:
            is_pe = False
        if not is_pe:
            bad.append(f"{name}: the emulator runs {program!r}, not a Windows program")
if not tests:
    bad.append("ctest lists no test")
for line in bad:
    print("FAILED:", line, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF

# ---- The suite under Wine ------------------------------------------------------------------
step "ctest under Wine"
set +e
ctest --preset win-release -j "$jobs" 2>&1 | tee "$build/ctest-wine.log"
status=${PIPESTATUS[0]}
set -e
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$build/ctest-wine.log" | tail -n1 || true)
total=$(sed -n 's/.* out of \([0-9]*\).*/\1/p' <<<"$summary")
if [ -z "$total" ] || [ "$total" -eq 0 ]; then
  echo "FAILED: ctest ran no test under Wine" >&2
  exit 1
fi
[ "$status" -eq 0 ] || { echo "FAILED: tests failed under Wine" >&2; exit "$status"; }

# ---- Exports and imports -------------------------------------------------------------------
step "exports of nolpatch.dll, imports of every DLL and program"
sh tests/interface/pe_exports.sh "$build/bin/nolpatch.dll" \
  NolGetHash NolGetVersion NolIsLibRunnable NolPatchApply NolPatchBuild
for module in "$build"/bin/*.exe "$build"/bin/*.dll "$build"/engine/*.dll; do
  for name in $(x86_64-w64-mingw32-objdump -p "$module" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case $(tr 'A-Z' 'a-z' <<<"$name") in
      kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|shell32.dll|ole32.dll|nolpatch.dll) ;;
      *) echo "FAILED: $module imports $name" >&2; exit 1 ;;
    esac
  done
done

# ---- Interoperability with the Linux build --------------------------------------------------
step "interoperability with the Linux release build"
linux=$root/build/release
if [ ! -x "$linux/tools/nolpatch/nolpatch" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
fi
lin_tool=$linux/tools/nolpatch/nolpatch
lin_engine_cli=$linux/diffengine/tools/nol-engine
win_tool=$build/bin/nolpatch.exe
win_engine_cli=$build/bin/nol-engine.exe
for program in "$lin_tool" "$lin_engine_cli" "$win_tool" "$win_engine_cli"; do
  [ -f "$program" ] || { echo "FAILED: $program was not built" >&2; exit 1; }
done
work=$(mktemp -d /tmp/nol-interop.XXXXXX)
trap 'rm -rf "$work"; wineserver -k >/dev/null 2>&1 || true' EXIT
# Windows paths of the same files: Wine's Z: drive is the Linux root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

python3 scripts/make-sample-set.py "$work/plain" >/dev/null
for release in release-1 release-2; do
  mkdir -p "$work/$release"
  for file in "$work/plain/$release"/*; do
    "$lin_tool" -q pack "$file" "$work/$release/$(basename "$file")"
  done
done
# A folder name outside the ANSI code page on the Windows side.
cjk=$work/更新-データ
mkdir -p "$cjk"
cp -r "$work/release-1" "$cjk/old"
expected=$("$lin_tool" -q hash "$work/release-2" | cut -d' ' -f1)
for option in 0 1 2 3; do
  d=$work/option-$option
  mkdir -p "$d"
  # The same build on both sides gives the same difference file.
  "$lin_tool" -q build --option "$option" --engine "$linux/engine" \
    "$work/release-1" "$work/release-2" "$d/linux.diff"
  wine "$win_tool" -q build --option "$option" --engine "$(winpath "$build/engine")" \
    "$(winpath "$work/release-1")" "$(winpath "$work/release-2")" "$(winpath "$d/windows.diff")"
  cmp "$d/linux.diff" "$d/windows.diff"
  # Each side applies the other's difference file.
  "$lin_tool" -q apply --engine "$linux/engine" "$work/release-1" "$d/windows.diff" "$d/on-linux"
  wine "$win_tool" -q apply --engine "$(winpath "$build/engine")" \
    "$(winpath "$cjk/old")" "$(winpath "$d/linux.diff")" "$(winpath "$cjk/new-$option")"
  diff -r "$d/on-linux" "$cjk/new-$option"
  diff -r "$d/on-linux" "$work/release-2"
  lin_hash=$("$lin_tool" -q hash "$d/on-linux" | cut -d' ' -f1)
  win_hash=$(wine "$win_tool" -q hash "$(winpath "$cjk/new-$option")" | tr -d '\r' | cut -d' ' -f1)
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
step "done: the Windows suite passed under Wine and both platforms speak the same bytes"
