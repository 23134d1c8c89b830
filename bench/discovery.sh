#!/usr/bin/env bash
# Games on the LAN, measured (see bench/README.md, "Discovery"):
#   1. from the host's "Сетевая игра" to the entry in the guest's list, over
#      a LAN of network namespaces with an Avahi in each (tests/lan.sh):
#      every round, the median and the worst;
#   2. bench/run.sh with the programs' system bus an Avahi's (the first
#      frame, memory, turnaround and idle cost with discovery on), with the
#      options given, e.g. --compare before=/path/to/an/older/orvanto.
#
#   bench/discovery.sh [--rounds N] [options of bench/run.sh]
#
# Needs root (the namespaces). Everything it starts it ends.
set -euo pipefail
export ORVANTO_BENCH_CALLER_DIR=$PWD
cd "$(dirname "$0")/.."

rounds=20
if [ "${1:-}" = --rounds ]; then
  rounds=$2
  shift 2
fi
source bench/build.sh
cmake --build "$build" --parallel "$(nproc)" --target orvanto_discovery >/dev/null

lan=$(mktemp -d)
trap 'tests/lan.sh down "$lan"' EXIT
tests/lan.sh up "$lan" a b >/dev/null
space=$(sed -n 2p "$lan/spaces")
mkdir -p bench/out
QT_QPA_PLATFORM=offscreen "$build/bench/orvanto_discovery" "$lan" "$space" a b "$rounds" |
  tee bench/out/discovery.txt

# The benchmark's own programs run outside the LAN's namespaces; the bus
# path reaches the Avahi of the guest's namespace all the same.
python3 bench/orvanto_bench.py --build "$build" --system-bus "unix:path=$lan/b/bus" "$@"
