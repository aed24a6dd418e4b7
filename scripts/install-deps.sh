#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the command and the tests need. Run as root.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libgtest-dev libbenchmark-dev
  libopenimageio-dev openimageio-tools libcairo2-dev libcli11-dev nlohmann-json3-dev
  clang-14 libclang-rt-14-dev llvm-14  # fuzzing: clang, libFuzzer, llvm-symbolizer
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
