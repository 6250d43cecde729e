#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal (optimised) build,
# a build under AddressSanitizer and UndefinedBehaviorSanitizer, and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

jobs=$(nproc)
for preset in release asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== fuzz: configure, build and run"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzz_all
  ctest --preset fuzz -j "$jobs" -L fuzz
fi
