#!/usr/bin/env bash
# Renders the menu icon's PNG sizes from the application's SVG icon. The PNGs are kept in the
# repository so that building and packaging need no SVG renderer; run this after changing the SVG
# (Debian: librsvg2-bin provides rsvg-convert).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
svg="$here/../../web/static/img/ikon.svg"
for size in 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --output "$here/icons/$size.png" "$svg"
done
