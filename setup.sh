#!/usr/bin/env bash
# Sets up a Debian 12 machine for Orvanto, builds it, then starts the game
# ("play", the default) or runs the whole test suite ("test").
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-play}
case "$mode" in
  play | test) ;;
  *) echo "usage: $0 [play|test]" >&2; exit 2 ;;
esac

packages=(cmake g++ make qt6-base-dev libxcb1-dev libx11-dev libxdamage-dev
  fonts-liberation2 fonts-dejavu-core xvfb xdotool x11-utils imagemagick
  dbus at-spi2-core python3-pyatspi desktop-file-utils appstream dpkg-dev file lintian
  clang libclang-rt-14-dev iproute2)

tools/install-missing.sh "${packages[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$jobs"

if [ "$mode" = play ]; then
  exec ./build/orvanto
fi
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure --parallel "$jobs"
# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then
# a minute of fuzzing; both build with clang in build-san/.
tools/sanitized-tests.sh
fuzz/run.sh 60
