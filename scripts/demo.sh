#!/usr/bin/env bash
# Sets everything up and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

# The demo: a vendor ships the next release of an encrypted pattern set as one difference
# file, and a host turns its old set into the new one. Everything goes into build/demo.
tool=./build/release/tools/nolpatch/nolpatch
work=build/demo
rm -rf "$work"
mkdir -p "$work"

now_ms() { date +%s%3N; }
seconds() { awk -v ms="$1" 'BEGIN { printf "%.2f s", ms / 1000 }'; }
bytes() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'; }
count() { find "$1" -type f | wc -l; }

echo
echo "== nolpatch demo (files in $work)"
"$tool" check-engine

echo "-- making two releases of a sample pattern set (fixed seed)"
python3 scripts/make-sample-set.py "$work/plain"
for release in release-1 release-2; do
  mkdir -p "$work/$release"
  for file in "$work/plain/$release"/*; do
    "$tool" pack "$file" "$work/$release/$(basename "$file")"
  done
  echo "   $release: $(count "$work/$release") encrypted pattern files, $(bytes "$work/$release") bytes"
done

echo "-- vendor: nolpatch build release-1 release-2 update.diff"
start=$(now_ms)
"$tool" build "$work/release-1" "$work/release-2" "$work/update.diff"
build_ms=$(( $(now_ms) - start ))
echo "   built from: $("$tool" list "$work/update.diff" | paste -sd ' ')"

echo "-- host: nolpatch apply release-1 update.diff applied"
start=$(now_ms)
"$tool" apply "$work/release-1" "$work/update.diff" "$work/applied"
apply_ms=$(( $(now_ms) - start ))

echo "-- host: nolpatch hash"
expected=$("$tool" hash "$work/release-2" | cut -d' ' -f1)
got=$("$tool" hash "$work/applied" | cut -d' ' -f1)
echo "   release-2: $expected"
echo "   applied:   $got"
if [ "$expected" != "$got" ]; then
  echo "FAILED: the applied set is not release-2" >&2
  exit 1
fi

set_bytes=$(bytes "$work/release-2")
diff_bytes=$(bytes "$work/update.diff")
echo
echo "== result: the applied set is release-2, byte for byte in its decrypted content"
printf '   %-34s %12s bytes\n' "new release, plain content" "$(bytes "$work/plain/release-2")"
printf '   %-34s %12s bytes\n' "new release (encrypted, $(count "$work/release-2") files)" "$set_bytes"
printf '   %-34s %12s bytes\n' "difference file" "$diff_bytes"
awk -v d="$diff_bytes" -v s="$set_bytes" \
  'BEGIN { printf "   %-34s %11.2f %%  (%.0fx smaller than the set)\n", "ratio", 100 * d / s, s / d }'
if command -v xdelta3 >/dev/null; then
  # For scale: a generic binary delta of the encrypted files, which change completely.
  cat "$work/release-1"/* >"$work/old.cat"
  cat "$work/release-2"/* >"$work/new.cat"
  xdelta3 -e -9 -f -s "$work/old.cat" "$work/new.cat" "$work/generic.xd3"
  printf '   %-34s %12s bytes\n' "xdelta3 on the encrypted files" "$(bytes "$work/generic.xd3")"
  rm -f "$work/old.cat" "$work/new.cat"
fi
printf '   %-34s %12s\n' "build time" "$(seconds "$build_ms")"
printf '   %-34s %12s\n' "apply time" "$(seconds "$apply_ms")"
