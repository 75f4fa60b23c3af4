#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the release build and the
# AddressSanitizer+UndefinedBehaviorSanitizer build through CTest, a short run of every fuzz
# target, then the Windows build under Wine (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# Under the sanitizers, the tests that drive whole processes many times over (kills, locks held
# for seconds, the tool's command lines, the channel over HTTP, the engine's option sweep) take
# most of the time and test no more of the library's own memory use than the unit and interface
# tests; they run in the release build and under Wine.
asan_skipped='^(commit\.(kills|locks|flushes)|tools\.(cli\.(Interrupt|EndToEnd)|working_folders|http\..*|channel\..*)|DeltaCore\.DefaultIsNeverLargerThanAnyOtherOption)$'
for preset in release asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  if [ "$preset" = asan ]; then
    ctest --preset "$preset" -j "$jobs" -E "$asan_skipped"
  else
    ctest --preset "$preset" -j "$jobs"
  fi
done

# The difference engine's sizes on the quick pairs of its corpus (fetched from the npm registry
# into ~/.cache/nolpatch/corpus): fails when a pair grew by more than 0.5 % without
# bench/corpus/sizes.tsv saying so.
echo "== size gate"
bash bench/size-gate.sh build/release

echo "== fuzz targets (${NOL_FUZZ_SECONDS:-30} s each, side by side)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target nol_fuzzers
bash scripts/run-fuzzers.sh build/fuzz "${NOL_FUZZ_SECONDS:-30}"

# The Windows DLL, cross-built and tested under Wine, and its interoperability with this build.
bash scripts/test-windows.sh
