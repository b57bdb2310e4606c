#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
set -euo pipefail
# The build: compilers, CMake, Ninja and the libraries.
packages=(g++ cmake ninja-build pkg-config libcli11-dev libfmt-dev libgtest-dev
  nlohmann-json3-dev libfuse3-dev fuse3
  # A second compiler for the build check, and the fuzzer's runtime.
  clang-19 libclang-rt-19-dev)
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
