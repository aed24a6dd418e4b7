#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the command and the tests need. Run as root.
set -euo pipefail
packages=(
  build-essential cmake pkg-config clang-format-14
  libgtest-dev libbenchmark-dev
  libopenimageio-dev openimageio-tools libcairo2-dev libcli11-dev nlohmann-json3-dev
  libopencolorio-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev ffmpeg
  libcpp-httplib-dev chromium nodejs
  libopencv-dev libopencv-contrib-dev opencv-data  # tracking
  opencv-doc  # its sample photographs: a face for the tracking tests
  slurm-wlm munge  # the render farm, started by its tests as a one-node cluster
  clang-14 libclang-rt-14-dev llvm-14  # fuzzing: clang, libFuzzer, llvm-symbolizer
  time  # GNU time: wall time and peak memory in bench/end_to_end.sh
  mate-backgrounds  # real photographs (camera JPEGs with Exif, XMP and ICC data) for the tests
  frei0r-plugins-dev frei0r-plugins melt  # the frei0r filter: its API, Debian's vignette, MLT
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  libxml2-utils bc  # xmllint for the Kdenlive effect description; bc for bench/frei0r.sh
)
# npm comes with some builds of nodejs; Debian's own is a package of its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The preview's browser test: playwright-core (pinned in its package-lock.json) drives the
# chromium installed above, so no browser is downloaded.
e2e="$(dirname "$0")/../tests/preview/e2e"
if [ ! -d "$e2e/node_modules/playwright-core" ]; then
  (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
