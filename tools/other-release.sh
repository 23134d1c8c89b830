#!/usr/bin/env bash
# Runs "./setup.sh test" in a root of the other Debian release: Debian 13 on
# a Debian 12 machine, Debian 12 on a Debian 13 machine, so that each release
# always checks the other. The root comes from the mirror this machine's apt
# already uses, with every package of the test list in it, and is kept in
# the cache below between runs; each run works on a throwaway layer over it,
# so the cached root stays as it was made.
#
#   tools/other-release.sh [COMMAND...]
#
# COMMAND (default: ./setup.sh test) runs in the copy of the source tree
# instead, for a look at one thing: "tools/other-release.sh bash", say.
#
#   ORVANTO_ROOT_CACHE     where roots are kept (default:
#                          /var/cache/orvanto/other-release)
#   ORVANTO_ROOT_MAX_AGE   days before a root is made afresh, to pick up the
#                          release's updates (default: 7)
#
# Needs root (or sudo) for mmdebstrap, mounts and namespaces. The run has a
# network namespace of its own with only loopback: the suite's use of the
# game's port cannot collide with anything on the machine, and nothing is
# fetched inside (every package is already in the root).
#
# Mounts (/proc, /sys, /dev, /tmp, /run) are made only inside a private mount
# namespace, so they go with its last process whatever happens; a root is
# removed only with "rm -rf --one-file-system".
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=ORVANTO_ROOT_CACHE,ORVANTO_ROOT_MAX_AGE "$0" "$@"
fi

# shellcheck source=/dev/null
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$release" in
  bookworm) other=trixie ;;
  trixie) other=bookworm ;;
  *) echo "$0: this machine is '${release:-unknown}', not Debian 12 (bookworm) or 13 (trixie)" >&2; exit 2 ;;
esac

source tools/packages.sh
tools/install-missing.sh "${other_release_packages[@]}"

source tools/debian-root.sh
debian_source_lines "$other"
lines=("${debian_lines[@]}")

# A root is made afresh when the release, the mirrors or the package list
# change, or when it is older than the set number of days.
cache=${ORVANTO_ROOT_CACHE:-/var/cache/orvanto/other-release}
max_age=${ORVANTO_ROOT_MAX_AGE:-7}
# The firewalls' managers, which the machine only downloads, are installed
# in the root: it is no machine's own system, and nothing runs in it.
packages=$(printf '%s\n' "${test_packages[@]}" "${firewall_packages[@]}" | sort -u)
key=$(printf '%s\n' "$other" "${lines[@]}" "$packages" | sha256sum | cut -c1-12)
root=$cache/root-$other-$key
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9 # one run at a time on this machine: they share the roots

if [ -d "$root" ] && [ -n "$(find "$root" -maxdepth 0 -mtime "+$((max_age - 1))")" ]; then
  echo "The $other root is older than $max_age days: making it afresh."
  debian_root_remove "$root"
fi
if [ ! -d "$root" ]; then
  # Roots of other keys are of no more use.
  for old in "$cache"/root-*; do
    debian_root_remove "$old"
  done
  started=$SECONDS
  echo "Making a $other root in $root from: ${lines[*]}"
  include=$(paste -sd, <<<"$packages")
  debian_root_make "$root" "$other" "$cache/making.log" --variant=apt --include="$include" \
    --aptopt='APT::Install-Recommends "false"' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' || exit 1
  echo "Made the $other root in $((SECONDS - started)) s."
else
  echo "Using the $other root made $(date -r "$root" '+%F %R'): $root"
fi

# The run's own layer over the root: the source tree as it stands (tracked
# and untracked files, not the ignored ones such as build directories).
run=$(mktemp -d "$cache/run-XXXXXX")
cleanup() { debian_root_remove "$run"; }
trap cleanup EXIT
mkdir -p "$run/upper/src" "$run/upper/etc"
# D-Bus wants a machine id; the root is made without one.
tr -d - </proc/sys/kernel/random/uuid >"$run/upper/etc/machine-id"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion \
    | tar -xf - -C "$run/upper/src"
else
  tar -cf - --exclude=./build --exclude=./build-san . | tar -xf - -C "$run/upper/src"
fi

command=("$@")
((${#command[@]})) || command=(./setup.sh test)
started=$SECONDS
status=0
# ccache's cache, kept with the roots: the next run of the same sources
# compiles next to nothing.
DEBIAN_ROOT_CCACHE=$cache/ccache-$other debian_root_enter "$root" "$run" own "${command[@]}" || status=$?

# The end-to-end screenshots of a failed run are worth keeping.
if [ "$status" -ne 0 ] && [ -d "$run/upper/src/build/e2e-artifacts" ]; then
  rm -rf build/other-release-artifacts
  mkdir -p build
  cp -r "$run/upper/src/build/e2e-artifacts" build/other-release-artifacts
  echo "The end-to-end screenshots of the $other run are in build/other-release-artifacts."
fi
echo "other release ($other): ${command[*]}: $((SECONDS - started)) s, exit $status"
exit "$status"
