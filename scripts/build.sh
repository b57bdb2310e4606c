#!/usr/bin/env bash
# Configures and builds into the given folder; extra arguments go to cmake.
# TAMBLET_JOBS, when set, caps the parallel compile jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" ${TAMBLET_JOBS:+-j "$TAMBLET_JOBS"}
