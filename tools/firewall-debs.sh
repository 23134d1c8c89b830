#!/usr/bin/env bash
# Downloads the firewall_packages of tools/packages.sh (ufw and firewalld)
# with what they need that this machine has not got, into a cache folder,
# installing nothing: packaging/firewall-check.sh installs them into a
# throwaway layer over the machine's root and reads the game's profiles
# there. On the machine itself firewalld would be enabled and started with
# its default zone wherever systemd runs, and the suite never changes the
# machine's own firewall.
#
#   tools/firewall-debs.sh
#
#   ORVANTO_FIREWALL_DEBS  the cache folder (default:
#                          /var/cache/orvanto/firewall-debs)
#
# Where the packages are installed already (the other release's root, which
# has them) there is nothing to fetch. Needs root, or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=ORVANTO_FIREWALL_DEBS "$0" "$@"
fi
source tools/packages.sh
dir=${ORVANTO_FIREWALL_DEBS:-/var/cache/orvanto/firewall-debs}

missing=()
for package in "${firewall_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
((${#missing[@]})) || exit 0

mkdir -p "$dir/partial"
download=(env DEBIAN_FRONTEND=noninteractive apt-get install --download-only -y -q
  --no-install-recommends -o "Dir::Cache::archives=$dir/" "${firewall_packages[@]}")
echo "Downloading, not installing: ${firewall_packages[*]} into $dir"
# Lists too old for the mirror's packages are brought up to date once.
if ! "${download[@]}"; then
  env DEBIAN_FRONTEND=noninteractive apt-get update
  "${download[@]}"
fi
# Versions that the lists no longer have are of no more use.
apt-get autoclean -q -o "Dir::Cache::archives=$dir/" >/dev/null
