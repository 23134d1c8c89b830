#!/bin/sh
# tools/screenshots.sh [ORVANTO_BINARY]
# Regenerates docs/start-screen.png and docs/game-screen.png from the built
# program (default build/orvanto) on a private X display. Needs the packages
# of the end-to-end tests (see setup.sh) and port 17788 free.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/orvanto}
mkdir -p "$root/docs"
"$root/tests/e2e/run.sh" "$root/tools/screenshots.py" "$binary" "$root/docs"
