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

source bench/build.sh
if [[ " $* " == *" --screen-reader "* ]]; then
  tools/install-missing.sh "${screen_reader_packages[@]}"
fi

exec python3 bench/orvanto_bench.py --build "$build" "$@"
