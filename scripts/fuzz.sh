#!/usr/bin/env bash
# Builds the libFuzzer harness for the SFS library with clang (into
# build-fuzz/), writes the seed corpus made from library-built images, and
# runs the harness.
#
#   scripts/fuzz.sh [--time SECONDS | --runs N] [--jobs J] [--corpus DIR] [--harness NAME]
#                   [-- LIBFUZZER_ARGS...]
#
# --time   stop after this many seconds (default 60)
# --runs   stop after this many executions instead (single process only)
# --jobs   parallel fuzzing processes (libFuzzer fork mode; default 1)
# --corpus where inputs that reach new code are kept (default build-fuzz/corpus,
#          build-fuzz/corpus-repair_fuzz for the repair harness)
# --harness sfs_fuzz (the library, the default) or repair_fuzz (the repair)
# Findings are written to build-fuzz/findings/ and make the exit status
# non-zero (with --jobs above 1, fuzzing goes on past a finding until the
# time is up). See fuzz/sfs_fuzz.cpp for what counts as a finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
time_limit=60
runs=""
jobs=1
build="$root/build-fuzz"
corpus=""
harness=sfs_fuzz
extra=()
while (($#)); do
  case "$1" in
    --time) time_limit="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --harness) harness="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$harness" in sfs_fuzz | repair_fuzz) ;; *) echo "unknown harness: $harness" >&2; exit 2 ;; esac
if [[ -z "$corpus" ]]; then
  corpus="$build/corpus"
  [[ "$harness" == sfs_fuzz ]] || corpus="$build/corpus-$harness"
fi
compiler="${TAMBLET_FUZZ_CXX:-clang++-19}"
if ! command -v "$compiler" >/dev/null; then
  echo "$compiler not found: install clang-19 and libclang-rt-19-dev (scripts/setup.sh)" >&2
  exit 3
fi
CXX="$compiler" cmake -S "$root" -B "$build" -G Ninja -DTAMBLET_BUILD_FUZZ=ON \
  -DTAMBLET_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$harness" make_seeds ${TAMBLET_JOBS:+-j "$TAMBLET_JOBS"}
mkdir -p "$build/seeds" "$corpus" "$build/findings"
"$build/fuzz/make_seeds" "$build/seeds"
# Memory past either limit (all the process holds, one allocation) is a
# finding, written as an oom- file like a crash.
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -artifact_prefix="$build/findings/")
if [[ -n "$runs" ]]; then
  limits+=(-runs="$runs")
else
  limits+=(-max_total_time="$time_limit")
fi
if ((jobs > 1)); then
  limits+=(-fork="$jobs" -ignore_crashes=1)
fi
count_findings() { find "$build/findings" -maxdepth 1 -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' | wc -l; }
before="$(count_findings)"
status=0
"$build/fuzz/$harness" "${limits[@]}" "${extra[@]}" "$corpus" "$build/seeds" || status=$?
if ((status != 0)) || (($(count_findings) > before)); then
  echo "the fuzzer found something: see $build/findings/ and fuzz/README.md" >&2
  exit 1
fi
