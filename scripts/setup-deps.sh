#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/setup-deps.sh          what building and running the application needs
#   scripts/setup-deps.sh --test   also what the tests need (Chromium, FFmpeg, Node.js)
#   scripts/setup-deps.sh --deb    also what building the Debian package needs (dpkg-shlibdeps, file)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libopencv-dev libopencv-contrib-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  libcpp-httplib-dev nlohmann-json3-dev libkainjow-mustache-dev
  libzip-dev libplist-dev unzip
  libfreetype-dev fonts-dejavu-core
  xdg-utils
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev ffmpeg chromium)
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi
if [[ "${1:-}" == "--deb" ]]; then
  packages+=(dpkg-dev file)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Memasang paket yang belum ada: ${missing[*]}"
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
