#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal (optimised) build,
# a build under AddressSanitizer and UndefinedBehaviorSanitizer, a build under
# ThreadSanitizer (the unit tests of the threaded areas and the system tests), and short
# fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh --tests

jobs=$(nproc)
started=$SECONDS
stage() { echo "== $1 (at $((SECONDS - started)) s)"; }
for preset in release asan; do
  stage "$preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage "$preset: test"
  ctest --preset "$preset" -j "$jobs"
done

# ThreadSanitizer: each test program runs whole (one process, not one per test case), and
# the single-threaded file-format tables that take minutes under it are left to the other
# builds. The system tests, which mostly wait for node processes, run beside the unit
# programs. Any report fails the run. The system tests take 11 to 14 minutes on two busy
# cores, so their program has a limit of its own far past that.
tsan_areas=(common storage net http node)
tsan_skip="CacheFileTest.TruncatedOrExtendedFileIsRefusedAndRebuilt:CacheFileTest.MalformedSectionsAreRefused"
tsan_skip+=":DatabaseRollOver.*"
# Forks a child per kill, and its cases run one after another on one thread.
tsan_skip+=":OpenProperty.*"
stage "tsan: configure and build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target veltra-node veltra_system_tests $(printf 'veltra_%s_tests ' "${tsan_areas[@]}")
stage "tsan: test"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
system_log=build/tsan/system_tests.log
(cd build/tsan && exec timeout 1800 bin/veltra_system_tests --gtest_brief=1) >"$system_log" 2>&1 &
system_pid=$!
trap 'kill "$system_pid" 2>/dev/null || true' EXIT
for area in "${tsan_areas[@]}"; do
  echo "-- veltra_${area}_tests"
  (cd build/tsan && timeout 900 "bin/veltra_${area}_tests" --gtest_brief=1 --gtest_filter="-$tsan_skip")
done
system_status=0
wait "$system_pid" || system_status=$?
trap - EXIT
echo "-- veltra_system_tests"
cat "$system_log"
if [ "$system_status" -ne 0 ]; then
  echo "veltra_system_tests failed (exit $system_status)"
  exit 1
fi

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  stage "fuzz: configure, build and run"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzz_all
  ctest --preset fuzz -j "$jobs" -L fuzz
fi
stage "done"
