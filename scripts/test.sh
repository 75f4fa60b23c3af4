#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the release build and the
# AddressSanitizer+UndefinedBehaviorSanitizer build through CTest, then a short run of every
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

for preset in release asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz targets (${NOL_FUZZ_SECONDS:-60} s each)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash scripts/run-fuzzers.sh build/fuzz "${NOL_FUZZ_SECONDS:-60}"
