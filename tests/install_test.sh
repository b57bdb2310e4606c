#!/usr/bin/env bash
# Installs the build in $1 into a temporary prefix, builds tests/consumer
# against that install with find_package(Tamblet), runs it, and checks that
# the installed tool, manual page and shell completions are there, that every
# installed header compiles on its own against the install (so none needs a
# header left out) and that the library's inside is not installed.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$here/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="${CXX_FOR_CONSUMER:-c++}" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work/image" > "$work/out"
printf '.\n..\nhello.txt\n' | diff - "$work/out"
"$work/consumer/old_include" "$work/image" | diff - <(printf '64 blocks of 4096 bytes\n')
"$work/consumer/fuse_consumer" | diff - <(printf 'fuse adapter: linked\n')
test -f "$work/prefix/include/ostrel-fs-fuse/src/mount.hpp"
test ! -e "$work/prefix/include/ostrel-fs-fuse/src/adapter.hpp"
include="$work/prefix/include"
test ! -e "$include/ostrel-fs-sfs/src/lib"
test ! -e "$include/ostrel-fs-sfs/src/image_checks.hpp"
test -f "$include/ostrel-fs-sfs/src/volume.hpp"
(cd "$work" && find "$include" -name '*.hpp' | sort | while read -r header; do
  echo "#include \"${header#"$include"/}\"" |
    "${CXX_FOR_CONSUMER:-c++}" -std=c++23 -fsyntax-only -I"$include" -x c++ - ||
    { echo "installed header does not compile on its own: ${header#"$include"/}" >&2; exit 1; }
done)
test -x "$work/prefix/bin/tamblet"
test -f "$work/prefix/share/man/man1/tamblet.1"
# The completion scripts are the ones the installed tool writes.
"$work/prefix/bin/tamblet" completion bash | diff - "$work/prefix/share/bash-completion/completions/tamblet"
"$work/prefix/bin/tamblet" completion zsh | diff - "$work/prefix/share/zsh/site-functions/_tamblet"
"$work/prefix/bin/tamblet" -s "$work" -t "$work" -n image read | diff - <(printf 'read a exists image\nfiles exists .\nfiles exists ..\nfiles exists hello.txt\n')
echo "install and consumer: ok"
