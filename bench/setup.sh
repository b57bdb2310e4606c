#!/usr/bin/env bash
# Installs what the benchmark needs besides the build (for the benchmark only):
# Python 3 for the runner and the image builders it compares with.
set -euo pipefail
packages=(python3 time e2fsprogs genext2fs squashfs-tools erofs-utils dosfstools mtools)
tools=(python3 /usr/bin/time mke2fs genext2fs mksquashfs mkfs.erofs mkfs.fat mcopy)
missing=()
for i in "${!tools[@]}"; do
  command -v "${tools[$i]}" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin" command -v "${tools[$i]}" >/dev/null 2>&1 ||
    missing+=("${packages[$i]}")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
