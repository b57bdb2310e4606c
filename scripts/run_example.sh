#!/usr/bin/env bash
# Sets up, builds, packs the bundled examples/ folder into a new image
# build/example/sfs.img and lists it; then packs it again with `pack` and
# looks at that image with the inspecting verbs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DTAMBLET_BUILD_TESTS=OFF
tamblet="$root/build/tamblet"
out="$root/build/example"
mkdir -p "$out"
rm -f "$out/sfs.img"
touch "$out/sfs.img"
"$tamblet" -s "$root/examples" -t "$out" -n sfs.img create
"$tamblet" -s "$root/examples" -t "$out" -n sfs.img read

# The same folder packed by `pack`, and the verbs that look inside an image.
show() {
  echo "\$ tamblet $*"
  "$tamblet" "$@"
}
cd "$root"
show pack examples build/example/packed.img
show info -h build/example/packed.img
show ls -l build/example/packed.img
show cat build/example/packed.img /hello.txt
show check build/example/packed.img && echo "(clean)"
show verify build/example/packed.img examples && echo "(the same tree)"
