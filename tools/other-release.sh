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

# The Debian mirror and the security mirror this machine's apt uses, from its
# sources in either format (deb822 .sources or one-line .list). Prints
# "URI SUITE SIGNED-BY" for each "deb" entry that has the main component.
apt_sources() {
  local dir
  dir=$(apt-config shell d Dir::Etc::sourceparts/d | sed "s/^d='\(.*\)'$/\1/")
  local list
  list=$(apt-config shell l Dir::Etc::sourcelist/f | sed "s/^l='\(.*\)'$/\1/")
  {
    [ -f "$list" ] && cat "$list"
    for f in "$dir"/*.list; do [ -f "$f" ] && cat "$f"; done
  } | awk '
    /^[ \t]*deb[ \t]/ {
      signed = ""; i = 2
      if ($2 ~ /^\[/) {
        for (; i <= NF; i++) {
          if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
          if ($i ~ /\]$/) { i++; break }
        }
      }
      uri = $i; suite = $(i + 1); main = 0
      for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
      if (main) print uri, suite, (signed == "" ? "-" : signed)
    }'
  for f in "$dir"/*.sources; do
    [ -f "$f" ] || continue
    # One stanza a paragraph; "Enabled: no" stanzas are left out.
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && enabled != "no") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) print u[a], s[b], (signed == "" ? "-" : signed)
        }
        types = uris = suites = comps = signed = enabled = ""; key = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }
      {
        key = tolower($1); sub(/:$/, "", key); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "components") comps = value
        else if (key == "signed-by") signed = value
        else if (key == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done
}

sources=$(apt_sources)
mirror=$(awk -v s="$release" '$2 == s { print $1, $3; exit }' <<<"$sources")
security=$(awk -v s="$release-security" '$2 == s { print $1, $3; exit }' <<<"$sources")
if [ -z "$mirror" ]; then
  echo "$0: no 'deb ... $release ... main' source in this machine's apt configuration" >&2
  exit 1
fi

# One line of the root's sources for a mirror ("URI SIGNED-BY") and suites.
source_line() {
  local uri=${1%% *} signed=${1#* } options=
  [ "$signed" = - ] || [ ! -f "$signed" ] || options="[signed-by=$signed] "
  echo "deb ${options}$uri ${*:2} main"
}
lines=("$(source_line "$mirror" "$other" "$other-updates")")
[ -z "$security" ] || lines+=("$(source_line "$security" "$other-security")")

# A root is made afresh when the release, the mirrors or the package list
# change, or when it is older than the set number of days.
cache=${ORVANTO_ROOT_CACHE:-/var/cache/orvanto/other-release}
max_age=${ORVANTO_ROOT_MAX_AGE:-7}
packages=$(printf '%s\n' "${test_packages[@]}" | sort -u)
key=$(printf '%s\n' "$other" "${lines[@]}" "$packages" | sha256sum | cut -c1-12)
root=$cache/root-$other-$key
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9 # one run at a time on this machine: they share the roots

if [ -d "$root" ] && [ -n "$(find "$root" -maxdepth 0 -mtime "+$((max_age - 1))")" ]; then
  echo "The $other root is older than $max_age days: making it afresh."
  rm -rf --one-file-system "$root"
fi
if [ ! -d "$root" ]; then
  # Roots of other keys are of no more use.
  for old in "$cache"/root-*; do
    [ -d "$old" ] && rm -rf --one-file-system "$old"
  done
  started=$SECONDS
  echo "Making a $other root in $root from: ${lines[*]}"
  making=$root.making
  rm -rf --one-file-system "$making"
  include=$(paste -sd, <<<"$packages")
  # mmdebstrap mounts /proc, /sys and /dev into the root while it works:
  # in a mount namespace of its own, those go with it even if it is killed.
  unshare --mount --propagation private -- mmdebstrap --variant=apt --mode=root --include="$include" \
    --aptopt='APT::Install-Recommends "false"' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    "$other" "$making" "${lines[@]}" >"$cache/making.log" 2>&1 \
    || { tail -n 40 "$cache/making.log" >&2; rm -rf --one-file-system "$making"; exit 1; }
  mv "$making" "$root"
  touch "$root"
  echo "Made the $other root in $((SECONDS - started)) s."
else
  echo "Using the $other root made $(date -r "$root" '+%F %R'): $root"
fi

# The run's own layer over the root: the source tree as it stands (tracked
# and untracked files, not the ignored ones such as build directories).
run=$(mktemp -d "$cache/run-XXXXXX")
cleanup() { rm -rf --one-file-system "$run"; }
trap cleanup EXIT
mkdir -p "$run/upper/src" "$run/upper/etc" "$run/work" "$run/merged"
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
unshare --mount --propagation private --net --pid --fork -- /bin/bash -euc '
  root=$1 run=$2 m=$2/merged
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$m"
  mount -t proc proc "$m/proc"
  mount -t sysfs sysfs "$m/sys"
  mount -t tmpfs -o mode=755,nosuid dev "$m/dev"
  for node in null zero full random urandom tty; do
    touch "$m/dev/$node"
    mount --bind "/dev/$node" "$m/dev/$node"
  done
  mkdir "$m/dev/pts" "$m/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$m/dev/pts"
  ln -s pts/ptmx "$m/dev/ptmx"
  ln -s /proc/self/fd "$m/dev/fd"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$m/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$m/tmp"
  mount -t tmpfs -o mode=755,nosuid,nodev run "$m/run"
  shift 2
  exec chroot "$m" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" ORVANTO_OTHER_RELEASE=no \
    /bin/sh -ec "ip link set lo up && cd /src && exec \"\$0\" \"\$@\"" "$@"
' other-release "$root" "$run" "${command[@]}" || status=$?

# The end-to-end screenshots of a failed run are worth keeping.
if [ "$status" -ne 0 ] && [ -d "$run/upper/src/build/e2e-artifacts" ]; then
  rm -rf build/other-release-artifacts
  mkdir -p build
  cp -r "$run/upper/src/build/e2e-artifacts" build/other-release-artifacts
  echo "The end-to-end screenshots of the $other run are in build/other-release-artifacts."
fi
echo "other release ($other): ${command[*]}: $((SECONDS - started)) s, exit $status"
exit "$status"
