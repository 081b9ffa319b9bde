#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it from this checkout
# (development mode: data in ./data, output on the console, served on http://127.0.0.1:5057).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/src/vorelin
