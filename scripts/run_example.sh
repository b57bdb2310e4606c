#!/usr/bin/env bash
# Sets up, builds, packs the bundled examples/ folder into a new image
# build/example/sfs.img and lists it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DTAMBLET_BUILD_TESTS=OFF
out="$root/build/example"
mkdir -p "$out"
rm -f "$out/sfs.img"
touch "$out/sfs.img"
"$root/build/tamblet" -s "$root/examples" -t "$out" -n sfs.img create
"$root/build/tamblet" -s "$root/examples" -t "$out" -n sfs.img read
