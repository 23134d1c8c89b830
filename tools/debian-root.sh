# Sourced by scripts that run something inside a Debian root of their own
# (bench/setup-time.sh): making one with debootstrap, running a command in
# it, removing it. Needs root.
#
# A root's /proc, /sys and /dev are mounted only inside a private mount
# namespace that ends with the command, so no mount outlives it; and a root
# is removed only with --one-file-system, so that a mount left behind by a
# killed run (the machine's own /dev) is never walked into and emptied.

# The mirror this machine's apt takes its own release from: the same one
# serves the other releases, and no host need be written down anywhere.
debian_mirror() {
  local own
  own=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' \
    | awk -v own="$own" '$2 == own { print $1; exit }'
}

# debian_root_make DIR CODENAME: a minimal Debian root in DIR, unless DIR
# already holds a finished one.
debian_root_make() {
  local dir=$1 release=$2 mirror
  if [ -e "$dir/.orvanto-root-done" ]; then return 0; fi
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "no Debian mirror found in this machine's apt configuration" >&2
    return 1
  fi
  debian_root_remove "$dir"
  mkdir -p "$(dirname "$dir")"
  echo "Making a Debian $release root in $dir from $mirror ..." >&2
  debootstrap --variant=minbase "$release" "$dir.part" "$mirror" >"$dir.log" 2>&1 \
    || { tail -n 30 "$dir.log" >&2; debian_root_remove "$dir.part"; return 1; }
  mv "$dir.part" "$dir"
  touch "$dir/.orvanto-root-done"
}

# debian_root_run DIR WORKDIR COMMAND...: runs COMMAND as root inside the
# root DIR, from WORKDIR there, with the machine's network.
debian_root_run() {
  local dir=$1 workdir=$2
  shift 2
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  unshare --mount --fork -- bash -euc '
    dir=$1 workdir=$2
    shift 2
    mount --make-rprivate /
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --rbind /dev "$dir/dev"
    mount -t tmpfs tmpfs "$dir/tmp"
    exec chroot "$dir" /usr/bin/env -C "$workdir" "$@"
  ' debian-root "$dir" "$workdir" "$@"
}

# debian_root_remove DIR: removes a root, and nothing outside it.
debian_root_remove() {
  local dir=$1
  [ -e "$dir" ] || return 0
  rm -rf --one-file-system -- "$dir"
}
