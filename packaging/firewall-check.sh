#!/bin/sh
# firewall-check.sh UFW_PROFILE FIREWALLD_SERVICE
# Has ufw and firewalld read the game's profiles as they read installed ones:
# `ufw app info Orvanto` with the profile among ufw's own, and
# `firewall-offline-cmd --check-config` and `--info-service=orvanto` with the
# service among firewalld's own. Both run in a mount namespace of their own,
# where copies stand in for /etc/ufw/applications.d and firewalld's
# directories, so the machine's firewall and its settings are never touched.
# Exits 77 (a skip) when a tool is missing, as a user who is not root, or
# where no namespace can be made.
set -eu
ufw_profile=$(realpath "$1") service=$(realpath "$2")

for tool in ufw:ufw firewall-offline-cmd:firewalld unshare:util-linux; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1 && ! [ -x "/usr/sbin/${tool%%:*}" ]; then
    echo "SKIP: ${tool%%:*} is not installed (Debian package ${tool#*:})"
    exit 77
  fi
done
PATH=$PATH:/usr/sbin:/sbin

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
