#!/usr/bin/env bash
# A small LAN for the discovery tests: network namespaces joined by a bridge,
# each with a system bus and an Avahi of its own, none of them touching the
# machine's own bus, daemon or network.
#
#   tests/lan.sh up DIR NAME...   make olan-<pid>-NAME for each NAME, with the
#                                 address 10.77.0.<n>/24 (n = 1, 2, ...) on
#                                 its eth0, a bus at unix:path=DIR/NAME/bus
#                                 and avahi-daemon on it; prints "ready"
#                                 once every daemon runs; NAME/bare makes
#                                 the namespace alone, with no bus and no
#                                 Avahi (for another mDNS stack)
#   tests/lan.sh restart DIR NAME...
#                                 stops the avahi-daemon of each NAME, as a
#                                 package upgrade does, and starts it again;
#                                 prints "ready" once each runs
#   tests/lan.sh down DIR         ends what "up" started and deletes its
#                                 namespaces
#
# Exits 77 (and says why) where the LAN cannot be made: not root, no
# namespaces (a chroot, a container), or Avahi or the bus not installed.
set -euo pipefail

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

down() {
  local dir=$1
  [ -d "$dir" ] || return 0
  local pidfile
  for pidfile in "$dir"/*/*.pid; do
    [ -e "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  local space
  if [ -e "$dir/spaces" ]; then
    while read -r space; do
      ip netns del "$space" 2>/dev/null || true
    done <"$dir/spaces"
  fi
  rm -rf "$dir"
}

bus_config() {
  cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
}

avahi_config() {
  cat <<EOF
[server]
host-name=$1
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
EOF
}

up() {
  local dir=$1
  shift
  [ "$(id -u)" -eq 0 ] || skip "the LAN's namespaces need root"
  for program in ip dbus-daemon avahi-daemon unshare; do
    command -v "$program" >/dev/null || skip "$program is not installed"
  done
  mkdir -p "$dir"
  local prefix="olan-$$"
  local switch="$prefix-sw"
  echo "$switch" >>"$dir/spaces"
  ip netns add "$switch" 2>/dev/null || skip "network namespaces cannot be made here"
  ip netns exec "$switch" sh -c 'ip link set lo up && ip link add br0 type bridge &&
    echo 0 >/sys/class/net/br0/bridge/multicast_snooping && ip link set br0 up' \
    || skip "no bridge can be made in a network namespace here"
  local n=0 name bare served=()
  for name in "$@"; do
    n=$((n + 1))
    bare=no
    if [[ $name == */bare ]]; then
      name=${name%/bare}
      bare=yes
    fi
    local space="$prefix-$name"
    local here="$dir/$name"
    mkdir -p "$here"
    echo "$space" >>"$dir/spaces"
    ip netns add "$space"
    ip link add "ol$$-$n" type veth peer name "olp$$-$n"
    ip link set "ol$$-$n" netns "$space"
    ip link set "olp$$-$n" netns "$switch"
    ip netns exec "$switch" sh -c "ip link set olp$$-$n master br0 && ip link set olp$$-$n up"
    ip netns exec "$space" sh -c "ip link set lo up && ip link set ol$$-$n name eth0 &&
      ip addr add 10.77.0.$n/24 dev eth0 && ip link set eth0 up"
    [ $bare = yes ] && continue
    served+=("$name")
    bus_config "$here" >"$here/bus.conf"
    avahi_config "olan-$name" >"$here/avahi.conf"
    echo "$space" >"$here/space"
    dbus-daemon --config-file="$here/bus.conf" --fork --print-pid=3 3>"$here/bus.pid" --nopidfile
    start_avahi "$here"
  done
  await_avahi "$dir" "${served[@]}"
}

# Avahi in the namespace of DIR/NAME, on its bus. It keeps its pid file and
# socket in /run/avahi-daemon: a /run of its own, a tmpfs in a mount
# namespace of its own, keeps the machine's apart.
start_avahi() {
  local here=$1
  ip netns exec "$(cat "$here/space")" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$here/bus" \
    unshare --mount sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon &&
      exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$1"' sh "$here/avahi.conf" \
    >>"$here/avahi.log" 2>&1 &
  echo $! >"$here/avahi.pid"
}

# Ready once each daemon has its name on the bus and says it runs.
await_avahi() {
  local dir=$1 name
  shift
  local deadline=$((SECONDS + 60))
  for name in "$@"; do
    until DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/$name/bus" dbus-send --system --print-reply \
      --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; do
      if ((SECONDS > deadline)) || ! kill -0 "$(cat "$dir/$name/avahi.pid")" 2>/dev/null; then
        cat "$dir/$name/avahi.log" >&2 || true
        echo "avahi-daemon in $(cat "$dir/$name/space") did not start" >&2
        exit 1
      fi
      sleep 0.1
    done
  done
  echo ready
}

restart() {
  local dir=$1 name pid
  shift
  for name in "$@"; do
    pid=$(cat "$dir/$name/avahi.pid")
    kill "$pid"
    # Gone once it has said its goodbyes and ended (a zombie too: its
    # parent, "up", has long gone, and whoever took it may not wait for it).
    local deadline=$((SECONDS + 20)) stat
    while stat=$(cat "/proc/$pid/stat" 2>/dev/null); do
      stat=${stat##*) } # past the name, which may hold anything
      [ "${stat%% *}" != Z ] || break
      ((SECONDS < deadline)) || { echo "avahi-daemon $pid did not end" >&2; exit 1; }
      sleep 0.05
    done
  done
  for name in "$@"; do
    start_avahi "$dir/$name"
  done
  await_avahi "$dir" "$@"
}

case "${1:-}" in
up)
  shift
  up "$@"
  ;;
restart)
  shift
  restart "$@"
  ;;
down) down "$2" ;;
*)
  echo "usage: $0 up DIR NAME... | restart DIR NAME... | down DIR" >&2
  exit 2
  ;;
esac
