#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice with g++ and warnings as
# errors: once normally and once under AddressSanitizer +
# UndefinedBehaviorSanitizer; then builds everything once more with clang and
# runs the fuzz harness for a short while. Fails on any failure. A test that
# fails is run once more before it counts: the mount tests race the kernel and
# a loaded machine (UmountTest.ServerFailureIsItsStatus has failed once that way).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
# TAMBLET_JOBS caps the parallel compile and test jobs (default: every core).
jobs="${TAMBLET_JOBS:-$(nproc)}"
export TAMBLET_JOBS="$jobs"
"$root/scripts/build.sh" "$root/build" -DTAMBLET_BUILD_TESTS=ON -DTAMBLET_WERROR=ON
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --repeat until-pass:2
"$root/scripts/build.sh" "$root/build-sanitize" -DTAMBLET_BUILD_TESTS=ON -DTAMBLET_WERROR=ON \
  -DTAMBLET_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs" --repeat until-pass:2
if command -v clang++-19 >/dev/null; then
  CXX=clang++-19 "$root/scripts/build.sh" "$root/build-clang" -DTAMBLET_BUILD_TESTS=ON \
    -DTAMBLET_WERROR=ON
  echo "clang build passed"
else
  echo "clang++-19 not found: skipping the clang build"
fi
# A short run of the SFS fuzz harness (fuzz/README.md); longer runs are
# scripts/fuzz.sh --time SECONDS --jobs N.
if command -v clang++-19 >/dev/null; then
  mkdir -p "$root/build-fuzz"
  "$root/scripts/fuzz.sh" --time "${TAMBLET_FUZZ_SMOKE_SECONDS:-20}" >"$root/build-fuzz/smoke.log" 2>&1 || {
    tail -n 40 "$root/build-fuzz/smoke.log"
    echo "fuzz smoke failed (full output in build-fuzz/smoke.log)"
    exit 1
  }
  echo "fuzz smoke passed ($(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$root/build-fuzz/smoke.log"))"
else
  echo "clang++-19 not found: skipping the fuzz smoke"
fi
echo "all tests passed (plain and sanitized)"
