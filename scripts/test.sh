#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal (optimised) build,
# a build under AddressSanitizer and UndefinedBehaviorSanitizer, a build under
# ThreadSanitizer (the unit tests of the threaded areas and the system tests), and short
# fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh --tests

jobs=$(nproc)
for preset in release asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

# ThreadSanitizer: each test program runs whole (one process, not one per test case), and
# the single-threaded file-format tables that take minutes under it are left to the other
# builds. Any report fails the run.
tsan_areas=(common storage net http node system)
tsan_skip="CacheFileTest.TruncatedOrExtendedFileIsRefusedAndRebuilt:CacheFileTest.MalformedSectionsAreRefused"
tsan_skip+=":DatabaseRollOver.*"
echo "== tsan: configure and build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target veltra-node $(printf 'veltra_%s_tests ' "${tsan_areas[@]}")
echo "== tsan: test"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for area in "${tsan_areas[@]}"; do
  echo "-- veltra_${area}_tests"
  (cd build/tsan && timeout 900 "bin/veltra_${area}_tests" --gtest_brief=1 --gtest_filter="-$tsan_skip")
done

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== fuzz: configure, build and run"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzz_all
  ctest --preset fuzz -j "$jobs" -L fuzz
fi
