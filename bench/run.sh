#!/usr/bin/env bash
# Orvanto against the floor a Qt program can reach: start-up, memory,
# turnaround and idle cost, printed as one table (see bench/README.md).
#
#   bench/run.sh [options of bench/orvanto_bench.py, e.g. --runs 21]
#   bench/run.sh --compare before=/path/to/an/older/orvanto
#
# Installs what is missing (Debian packages; root or sudo), builds the
# program and the benchmark's helpers into build-bench/ (or $ORVANTO_BENCH_BUILD)
# and runs everything under a private Xvfb display.
set -euo pipefail
# Builds to compare are named by paths that may be relative to where we
# were called from.
export ORVANTO_BENCH_CALLER_DIR=$PWD
cd "$(dirname "$0")/.."

source tools/packages.sh
tools/install-missing.sh "${bench_packages[@]}"
if [[ " $* " == *" --screen-reader "* ]]; then
  tools/install-missing.sh "${screen_reader_packages[@]}"
fi

# A build directory of its own, so that a benchmark never races a test build
# in build/; the same build type as setup.sh.
build=${ORVANTO_BENCH_BUILD:-build-bench}
echo "Building Orvanto and the benchmark's helpers in $build/ ..." >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" \
  --target orvanto orvanto_floor orvanto_floor_text orvanto_echo orvanto_echo_qt \
  orvanto_mapwatch >/dev/null

exec python3 bench/orvanto_bench.py --build "$build" "$@"
