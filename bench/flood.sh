#!/usr/bin/env bash
# A guest that floods the host with won games: the host's peak memory against
# an idle game's, a newcomer's wait for its 99 and the time the close takes
# (see bench/README.md, "A flood of won games").
#
#   bench/flood.sh [--mib 10 --mib 50] [--compare before=/path/to/an/older/orvanto]
#
# Builds into build-bench/ (or $ORVANTO_BENCH_BUILD) like bench/run.sh and
# runs under a private Xvfb display; the host listens on the game's port.
set -euo pipefail
export ORVANTO_BENCH_CALLER_DIR=$PWD
cd "$(dirname "$0")/.."

source bench/build.sh
exec python3 bench/flood.py --build "$build" "$@"
