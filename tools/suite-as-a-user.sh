#!/usr/bin/env bash
# Runs the suite already built in BUILD_DIR once more as on an ordinary
# desktop: as a user who is not root, with the soft limit of open files at
# 1024 (systemd's default for a session, and a package build's) and with
# that user's own screen reader, Orca, already running. The tests that need
# root skip, saying why; the heard game runs its own Orca apart from the
# user's; and the user's Orca must be the same running process afterwards.
#
#   tools/suite-as-a-user.sh [BUILD_DIR]       (default: build)
#
#   ORVANTO_TEST_USER   the user (default: orvanto-ci), made if missing
#
# Needs root, to make the user and the namespaces; as anyone else it says
# so and does nothing. The run has network, PID and mount namespaces of its
# own: the game's port 17788 and the user's processes stay inside. Some
# tests write into the build tree (a trial install, the package), as they
# would in a user's own: the user gets a copy of it that it owns,
# BUILD_DIR/as-a-user, mounted in place of BUILD_DIR for the run only, so
# the paths in the tree hold and the tree itself is left as it was. Its
# logs and screenshots stay in that copy.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --inside ]; then
  # As the user, in the namespaces.
  build=$2
  ulimit -Sn 1024
  echo "as $(id -un) (uid $(id -u)), soft limit of open files $(ulimit -Sn), hard $(ulimit -Hn)"
  own=$(mktemp -d)
  reader=
  if ! command -v orca >/dev/null || ! command -v Xvfb >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "Orca, Xvfb or D-Bus is not installed: the suite runs without the user's own screen reader"
  else
    export XDG_RUNTIME_DIR=$own
    # The user's own desktop: an X display, a D-Bus session, and Orca on it.
    Xvfb -displayfd 5 -nolisten tcp -screen 0 640x480x24 5>"$own/display" >"$own/xvfb.log" 2>&1 &
    xvfb=$!
    for _ in $(seq 100); do
      grep -q . "$own/display" 2>/dev/null && [ "$(wc -l <"$own/display")" -ge 1 ] && break
      sleep 0.1
    done
    export DISPLAY=:$(head -1 "$own/display")
    dbus-run-session -- orca --debug-file "$own/orca.log" >"$own/orca.out" 2>&1 &
    session=$!
    reader=
    for _ in $(seq 200); do
      reader=$(pgrep -u "$(id -u)" -x orca || true)
      # Past its own look for another Orca, which would find ours, which
      # runs in a PID namespace inside this one.
      [ -n "$reader" ] && grep -q "About to launch Orca" "$own/orca.log" 2>/dev/null && break
      sleep 0.1
    done
    if [ -z "$reader" ] || ! grep -q "About to launch Orca" "$own/orca.log"; then
      echo "the user's own Orca did not start:" >&2
      cat "$own/orca.out" >&2
      exit 1
    fi
    echo "the user's own Orca is running: process $reader"
  fi
  unset DISPLAY XDG_RUNTIME_DIR
  status=0
  QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" || status=$?
  # What skipped and why, and how the heard game ran its Orca.
  grep -h "^SKIP\|^Orca runs" "$build/Testing/Temporary/LastTest.log" || true
  # The tests' own Orcas ran in PID namespaces of their own, which the
  # kernel tears down after their first process has gone: a loaded machine
  # may still show one for a moment.
  after=
  for _ in $(seq 100); do
    after=$(pgrep -u "$(id -u)" -x orca || true)
    [ "$after" = "$reader" ] && break
    sleep 0.2
  done
  if [ -z "$reader" ]; then
    :
  elif [ "$after" != "$reader" ]; then
    echo "FAIL: the user's own Orca (process $reader) is not the one running now (${after:-none})" >&2
    status=1
  else
    echo "the user's own Orca (process $reader) ran through the suite untouched"
  fi
  [ -z "$reader" ] || kill "$session" "$xvfb" "$reader" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$own"
  exit "$status"
fi

build=$(realpath "${1:-build}")
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the suite as a user who is not root needs root to make that user; run as $(id -un) it is that run already"
  exit 0
fi
user=${ORVANTO_TEST_USER:-orvanto-ci}
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh "$user"
fi
if ! runuser -u "$user" -- test -r "$build/CTestTestfile.cmake" -a -x "$build/orvanto"; then
  echo "SKIP: the user $user cannot read $build (a directory on its way is closed to others)"
  exit 0
fi
scratch=$build/as-a-user
rm -rf "$scratch"
mkdir -p "$scratch"
tar -C "$build" --exclude=./as-a-user -cf - . | tar -C "$scratch" -xf -
chown -R "$user:" "$scratch"
home=$(getent passwd "$user" | cut -d: -f6)
# The namespace's first process stays a shell that waits, as an init does:
# a process whose parent ends first (a test's Orca, killed with the unshare
# that kept it apart) is handed to it, and it takes each one's end. runuser
# in its place waits for its own child only, and leaves such a process a
# zombie that is still listed as an Orca of the user's.
unshare --net --mount --propagation private --pid --fork --mount-proc -- /bin/bash -euc '
  ip link set lo up
  mount --bind "$1" "$2"
  runuser -u "$3" -- /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$4" USER="$3" \
    LANG=C.UTF-8 /bin/bash "$5" --inside "$2" &
  wait "$!"' \
  sh "$scratch" "$build" "$user" "$home" "$PWD/tools/suite-as-a-user.sh"
