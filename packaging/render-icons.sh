#!/usr/bin/env bash
# Renders the PNG icons from org.orvanto.Orvanto.svg into icons/SIZExSIZE/,
# and the built-in icon's pixels from them into src/ui/iconpixels.h.
# Both are committed, so a build never needs this; run it after changing
# the drawing (rsvg-convert comes with Debian's librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert not found: apt-get install librsvg2-bin" >&2; exit 1; }
for size in 16 24 32 48 64 128 256; do
  mkdir -p "icons/${size}x${size}"
  rsvg-convert -w "$size" -h "$size" org.orvanto.Orvanto.svg -o "icons/${size}x${size}/org.orvanto.Orvanto.png"
done
# The program's built-in icon, as plain pixels.
python3 icon-pixels.py
