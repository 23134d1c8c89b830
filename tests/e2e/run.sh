#!/bin/sh
# run.sh SCRIPT.py ARGS...
# Runs a script that drives the program's windows (the end-to-end tests
# beside this file, tools/screenshots.py) in a D-Bus session of its own, or
# exits 77 (a skip) naming what is not installed, or why not here when
# ORVANTO_E2E_SKIP gives a reason (a package build, debian/rules).
script=$1
shift

if [ -n "${ORVANTO_E2E_SKIP:-}" ]; then
  echo "SKIP: $ORVANTO_E2E_SKIP"
  exit 77
fi

missing=
need() { command -v "$1" >/dev/null 2>&1 || missing="$missing $1 ($2)"; }
need Xvfb xvfb
need xdotool xdotool
need xprop x11-utils
need import imagemagick
need dbus-run-session dbus
[ -x /usr/libexec/at-spi-bus-launcher ] || missing="$missing at-spi-bus-launcher (at-spi2-core)"
if [ ! -x /usr/bin/python3 ] || ! /usr/bin/python3 -c 'import pyatspi' >/dev/null 2>&1; then
  missing="$missing pyatspi (python3-pyatspi)"
fi
if [ -n "$missing" ]; then
  echo "SKIP: not installed:$missing"
  exit 77
fi

# The programs never reach the machine's own system bus, and so never its
# mDNS service: a test's hosts announce nothing on the machine's network.
# heard_lan.py gives its programs a bus of its own.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/orvanto-e2e-system-bus
PYTHONDONTWRITEBYTECODE=1 exec dbus-run-session -- /usr/bin/python3 "$script" "$@"
