#!/usr/bin/env bash
# How long a player waits, on a fresh Debian machine, from "./setup.sh play"
# to the game's window, against the least that any way of getting there
# costs: installing just the game's packages with apt, building just the
# program, starting it. Each way runs on its own layer over one fresh Debian
# base (mmdebstrap's minbase, from the mirror this machine's apt uses), one
# after the other in rounds, so that the mirror and the machine treat them
# alike. The clock stops when the program waits in its event loop with its
# window shown (offscreen: the copies have no X server).
#
#   bench/setup-time.sh [--rounds N] [--release bookworm|trixie] [--before REV]
#
#   --before REV  also times "./setup.sh play" of an older commit
#
# Needs root (mmdebstrap, chroot, unshare). The base is kept in
# /var/cache/orvanto/setup-time/; each way's layer over it is removed when
# its run ends.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=1
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
before=
while (($#)); do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --release) release=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--release CODENAME] [--before REV]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root for mmdebstrap and chroot" >&2
  exit 2
fi

source tools/debian-root.sh
source tools/packages.sh
tools/install-missing.sh "${other_release_packages[@]}"

cache=/var/cache/orvanto/setup-time
base=$cache/base-$release
if [ ! -d "$base" ]; then
  echo "Making a fresh Debian $release base in $base ..." >&2
  debian_source_lines "$release"
  debian_root_make "$base" "$release" "$cache/making.log" --variant=minbase
fi

scratch=$(mktemp -d /var/tmp/orvanto-setup-time.XXXXXX)
cleanup() { debian_root_remove "$scratch"; }
trap cleanup EXIT

# The three ways, as commands run as root inside a layer, from /src.
minimal="apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
--no-install-recommends ${game_packages[*]} >/dev/null \
&& cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null \
&& cmake --build build --parallel \$(nproc) --target orvanto >/dev/null && exec ./build/orvanto"
play="./setup.sh play >/dev/null"
ways=(minimal play)
if [ -n "$before" ]; then ways+=(before); fi

# Runs one way on a fresh layer over the base; prints its seconds to the
# shown window.
time_way() {
  local way=$1 run=$scratch/run command
  debian_root_remove "$run"
  mkdir -p "$run/upper/src" "$run/upper/etc"
  cp -L /etc/resolv.conf "$run/upper/etc/resolv.conf"
  if [ "$way" = before ]; then
    git archive "$before" | tar -x -C "$run/upper/src"
    command=$play
  else
    git ls-files -z | xargs -0 cp --parents -t "$run/upper/src"
    if [ "$way" = minimal ]; then command=$minimal; else command=$play; fi
  fi
  local started=$EPOCHREALTIME
  debian_root_enter "$base" "$run" machine env QT_QPA_PLATFORM=offscreen bash -c "$command" \
    >"$scratch/$way.log" 2>&1 &
  local runner=$! pid= state=
  # The program is up once it sleeps in poll(): its window is shown first.
  while kill -0 "$runner" 2>/dev/null; do
    pid=
    for candidate in $(pgrep -f "^./build/orvanto" || true); do
      if [ "$(readlink "/proc/$candidate/root")" = "$run/merged" ]; then pid=$candidate; fi
    done
    if [ -n "$pid" ]; then
      state=$(cat "/proc/$pid/wchan" 2>/dev/null || true)
      if [[ $state == *poll* ]]; then break; fi
    fi
    sleep 0.05
  done
  local ended=$EPOCHREALTIME
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "$way: the game did not start; its log:" >&2
    tail -n 30 "$scratch/$way.log" >&2
    return 1
  fi
  kill "$pid"
  wait "$runner" || true
  awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f\n", b - a }'
}

declare -A totals
for ((round = 1; round <= rounds; round++)); do
  for way in "${ways[@]}"; do
    seconds=$(time_way "$way")
    printf 'round %d  %-8s %7.1f s\n' "$round" "$way" "$seconds"
    totals[$way]=$(awk -v a="${totals[$way]:-0}" -v b="$seconds" 'BEGIN { print a + b }')
  done
done
echo "--- mean over $rounds round(s), Debian $release"
for way in "${ways[@]}"; do
  awk -v way="$way" -v total="${totals[$way]}" -v floor="${totals[minimal]}" -v n="$rounds" \
    'BEGIN { printf "%-8s %7.1f s  %5.2fx minimal\n", way, total / n, total / floor }'
done
