#!/usr/bin/env bash
# Builds the Debian package from an optimised build: vorelin_<version>_amd64.deb in this folder.
# Install it with `sudo apt install ./vorelin_*.deb`; it starts from the desktop menu ("Vorelin")
# or as `vorelin`, with its data in ~/.vorelin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh --deb
cmake --preset release >/dev/null
cmake --build --preset release
cpack --config build/release/CPackConfig.cmake -G DEB -B "$PWD/build/package" >/dev/null
deb=$(ls -t build/package/vorelin_*.deb | head -n 1)
cp "$deb" .
echo "${deb##*/}"
