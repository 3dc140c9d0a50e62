#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, only those missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ libboost-serialization-dev libboost-filesystem-dev
      libboost-system-dev libboost-program-options-dev libgtest-dev
      libbenchmark-dev liblmdb-dev sqlite3
      clang libclang-rt-dev   # libFuzzer and its sanitizers, for fuzz/fuzz.sh
      clang-format)           # scripts/check-format.sh
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
