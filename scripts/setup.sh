#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
# With --bench, also those the benchmark needs (bench/run.sh): Python 3 for the
# runner, GNU time, and the image builders it compares with.
set -euo pipefail
# The build: compilers, CMake, Ninja and the libraries.
packages=(g++ cmake ninja-build pkg-config libcli11-dev libfmt-dev libgtest-dev
  nlohmann-json3-dev libfuse3-dev fuse3 libarchive-dev
  # A second compiler for the build check, and the fuzzer's runtime.
  clang-19 libclang-rt-19-dev
  # The browser test of the map page: headless Chromium driven by Selenium.
  chromium chromium-driver python3-selenium
  # zsh, for the test that parses the zsh completion script.
  zsh)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(python3 time e2fsprogs genext2fs squashfs-tools erofs-utils dosfstools mtools) ;;
    *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
