#!/usr/bin/env bash
# The benchmark in one command: sets up, builds tamblet (optimised) into
# build-bench/, generates the workloads under build/bench-data/ (once) and
# times tamblet against the other image builders. Arguments go to bench.py,
# e.g. `bash bench/run.sh --only W3,W5 --runs 3`.
# Environment: TAMBLET=<binary> benchmarks that binary instead of building;
# TAMBLET_BENCH_DATA=<folder> keeps the workloads (about 3.5 GiB, and as much
# again for images) elsewhere.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export PATH="$PATH:/usr/sbin:/sbin"
"$root/scripts/setup.sh" --bench
if [[ -z "${TAMBLET:-}" ]]; then
  "$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DTAMBLET_BUILD_TESTS=OFF \
    -DTAMBLET_BUILD_BENCH=ON
  TAMBLET="$root/build-bench/tamblet"
fi
data="${TAMBLET_BENCH_DATA:-$root/build/bench-data}"
mkdir -p "$data"
exec python3 "$root/bench/bench.py" --tamblet "$TAMBLET" --data "$data" "$@"
