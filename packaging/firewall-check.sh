#!/bin/sh
# firewall-check.sh UFW_PROFILE FIREWALLD_SERVICE
# Has ufw and firewalld read the game's profiles as they read installed ones:
# `ufw app info Orvanto` with the profile among ufw's own, and
# `firewall-offline-cmd --check-config` and `--info-service=orvanto` with the
# service among firewalld's own, where copies stand in for
# /etc/ufw/applications.d and firewalld's directories.
#
# The two are the managers of a machine's firewall, and installing firewalld
# where systemd runs starts it with its default zone, so they are never
# installed on the machine: tools/firewall-debs.sh downloads them, and this
# installs them into a throwaway layer over the machine's root, in
# namespaces of its own (tools/debian-root.sh, loopback alone, no init, and
# a policy-rc.d that lets no package start a service), and reads the
# profiles there. In a root that is itself a throwaway layer
# (ORVANTO_THROWAWAY_ROOT=yes, the other release's, which has them) it reads
# them where it runs.
#
# Exits 77 (a skip) as a user who is not root, where no namespace can be
# made, or when the tools are neither installed nor downloaded.
set -eu
ufw_profile=$(realpath "$1") service=$(realpath "$2")
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
tools_missing() {
  for tool in ufw:ufw firewall-offline-cmd:firewalld; do
    if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
      echo "${tool%%:*} is not installed (Debian package ${tool#*:})"
      return 0
    fi
  done
  return 1
}

if [ "${ORVANTO_FIREWALL_NAMESPACE:-}" != yes ]; then
  # Both tools want root, and ufw checks that root owns what it reads, which
  # a user namespace cannot give it.
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: ufw and firewalld read their profiles as root only"
    exit 77
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: cannot make a mount namespace here"
    exit 77
  fi
fi

if [ "${ORVANTO_THROWAWAY_ROOT:-}" != yes ]; then
  debs=${ORVANTO_FIREWALL_DEBS:-/var/cache/orvanto/firewall-debs}
  if missing=$(tools_missing) && ! ls "$debs"/*.deb >/dev/null 2>&1; then
    echo "SKIP: $missing here, and nothing is downloaded into $debs (tools/firewall-debs.sh)"
    exit 77
  fi
  # The layer's lower half is the machine's root as bound (without the
  # mounts below it), its upper half a tmpfs; both go with the namespace.
  # Files from outside the root's file system go with the upper half.
  run=$(mktemp -d)
  status=0
  unshare --mount --propagation private -- /bin/bash -euc '
    run=$1 here=$2 debs=$3 ufw_profile=$4 service=$5
    mount -t tmpfs -o mode=755 layer "$run"
    mkdir -p "$run/lower" "$run/upper/src/firewall-debs/partial"
    mount --bind / "$run/lower"
    cp "$here/firewall-check.sh" "$run/upper/src/"
    cp "$ufw_profile" "$run/upper/src/orvanto.ufw"
    cp "$service" "$run/upper/src/orvanto.xml"
    ! ls "$debs"/*.deb >/dev/null 2>&1 || cp "$debs"/*.deb "$run/upper/src/firewall-debs/"
    # shellcheck source=/dev/null
    . "$here/../tools/debian-root.sh"
    debian_root_enter "$run/lower" "$run" own env ORVANTO_FIREWALL_LAYER=yes \
      ./firewall-check.sh orvanto.ufw orvanto.xml
  ' firewall-check "$run" "$here" "$debs" "$ufw_profile" "$service" || status=$?
  rmdir "$run" 2>/dev/null || true
  exit "$status"
fi

if [ "${ORVANTO_FIREWALL_LAYER:-}" = yes ] && tools_missing >/dev/null; then
  # Neither an init nor a network in here, and no service a package's
  # maintainer scripts may start.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  echo "== ufw and firewalld, as downloaded, installed into the layer"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install --no-download -y -q --no-install-recommends \
       -o Dir::Cache::archives=/src/firewall-debs/ ufw firewalld >/src/apt.log 2>&1; then
    tail -n 20 /src/apt.log
    echo "SKIP: the downloaded packages do not install; tools/firewall-debs.sh fetches them afresh"
    exit 77
  fi
  sed -n 's/^Setting up /  /p' /src/apt.log
fi
if missing=$(tools_missing); then
  echo "SKIP: $missing"
  exit 77
fi
if [ "${ORVANTO_FIREWALL_NAMESPACE:-}" != yes ]; then
  ORVANTO_FIREWALL_NAMESPACE=yes exec unshare --mount --propagation private "$0" "$ufw_profile" "$service"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

echo "== ufw app info Orvanto, $ufw_profile among ufw's own profiles"
mkdir "$work/applications.d"
cp /etc/ufw/applications.d/* "$work/applications.d/"
cp "$ufw_profile" "$work/applications.d/orvanto"
mount --bind "$work/applications.d" /etc/ufw/applications.d
if ufw app info Orvanto >"$work/ufw.out" 2>"$work/ufw.err"; then :; else status=1; fi
cat "$work/ufw.out" "$work/ufw.err"
# A profile ufw cannot read is left out with a warning; one it reads wrong
# shows other ports.
if [ -s "$work/ufw.err" ] || ! grep -qx '  17788/tcp' "$work/ufw.out" \
   || [ "$(grep -c '/' "$work/ufw.out")" -ne 1 ] || ! grep -qx 'Title: Orvanto' "$work/ufw.out"; then
  echo "FAIL: ufw does not read the profile as Orvanto with 17788/tcp alone"
  status=1
fi

echo "== firewall-offline-cmd, $service among firewalld's own services"
mkdir -p "$work/default" "$work/system"
cp -r /usr/lib/firewalld/. "$work/default/"
cp "$service" "$work/default/services/orvanto.xml"
[ ! -f /etc/firewalld/firewalld.conf ] || cp /etc/firewalld/firewalld.conf "$work/system/"
mount --bind "$work/system" /etc/firewalld 2>/dev/null || true
offline() {
  firewall-offline-cmd --default-config "$work/default" --system-config "$work/system" "$@"
}
if offline --check-config >"$work/check.out" 2>&1; then
  echo "firewalld: the configuration with the service is valid"
else
  cat "$work/check.out"
  echo "FAIL: firewall-offline-cmd --check-config"
  status=1
fi
offline --info-service=orvanto >"$work/info.out" 2>&1 || status=1
cat "$work/info.out"
if ! grep -qx '  ports: 17788/tcp' "$work/info.out" || ! grep -qx '  includes: mdns' "$work/info.out"; then
  echo "FAIL: firewalld does not read the service as TCP 17788 with mDNS"
  status=1
fi
exit "$status"
