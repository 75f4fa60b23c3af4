#!/usr/bin/env bash
# usage: run-fuzzers.sh BUILD_DIR SECONDS — replays every input in fuzz/regressions/<target>/
# through its target first, then runs every fuzz_* target side by side for SECONDS, seeded from
# fuzz/corpus/<target>/ when present; fails if a regression fails again or a target finds a crash.
set -euo pipefail
build=$(cd "$1" && pwd) seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  [ -d "$root/fuzz/regressions/$name" ] || continue
  mapfile -t inputs < <(find "$root/fuzz/regressions/$name" -type f | sort)
  [ ${#inputs[@]} -gt 0 ] || continue
  # Given files rather than folders, libFuzzer runs each of them once and exits.
  if (cd "$work" && "$target" -timeout=20 -rss_limit_mb=2048 "${inputs[@]}" >"$work/$name.replay.log" 2>&1); then
    echo "regressions ${name}: ok (${#inputs[@]} inputs)"
  else
    echo "regressions ${name}: FAILED"; tail -40 "$work/$name.replay.log"; failed=1
  fi
done
[ $failed -eq 0 ] || exit 1

pids=() names=()
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$work/$name"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  (cd "$work/$name" && "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
      "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1) &
  pids+=($!) names+=("$name")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$work/${names[$i]}.log" | awk '{print $2}' || true) runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -40 "$work/${names[$i]}.log"; failed=1
  fi
done
[ ${#pids[@]} -gt 0 ] || echo "fuzz: no targets"
exit $failed
