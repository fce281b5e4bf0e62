#!/usr/bin/env bash
# Installs the Debian 12 packages the build and tests need. Idempotent: apt runs
# only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libopencv-dev libceres-dev libeigen3-dev libyaml-cpp-dev nlohmann-json3-dev
  pybind11-dev python3-dev python3-numpy python3-opencv python3-pytest
  libboost-dev libboost-math-dev libabsl-dev libapriltag-dev liblodepng-dev libnanoflann-dev
  libssl-dev ffmpeg libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
