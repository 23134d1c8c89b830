# Sourced by tools/other-release.sh and bench/setup-time.sh: the Debian
# roots they run things in, made from the mirror this machine's apt already
# uses (no host is written down anywhere), entered, and removed. Needs root.
#
# A root's /proc, /sys, /dev, /tmp and /run are mounted only inside a private
# mount namespace that ends with the command, so no mount outlives it, and
# /dev is a tmpfs of its own with a few nodes bound in, never the machine's
# /dev. A root is removed only with "rm -rf --one-file-system", so that it
# is never walked out of into a mount.

# The Debian mirror and the security mirror this machine's apt uses, from its
# sources in either format (deb822 .sources or one-line .list). Prints
# "URI SUITE SIGNED-BY" for each "deb" entry that has the main component.
debian_apt_sources() {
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

# debian_source_lines CODENAME: the lines of a root's sources for the
# release CODENAME, with its updates and security suites, from the mirrors
# that serve this machine's own release; into the array debian_lines.
debian_source_lines() {
  local target=$1 own sources mirror security
  own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  sources=$(debian_apt_sources)
  mirror=$(awk -v s="$own" '$2 == s { print $1, $3; exit }' <<<"$sources")
  security=$(awk -v s="$own-security" '$2 == s { print $1, $3; exit }' <<<"$sources")
  if [ -z "$mirror" ]; then
    echo "no 'deb ... $own ... main' source in this machine's apt configuration" >&2
    return 1
  fi
  debian_lines=("$(debian_source_line "$mirror" "$target" "$target-updates")")
  [ -z "$security" ] || debian_lines+=("$(debian_source_line "$security" "$target-security")")
}

# One line of the root's sources for a mirror ("URI SIGNED-BY") and suites.
debian_source_line() {
  local uri=${1%% *} signed=${1#* } options=
  [ "$signed" = - ] || [ ! -f "$signed" ] || options="[signed-by=$signed] "
  echo "deb ${options}$uri ${*:2} main"
}
# debian_root_make DIR CODENAME LOG MMDEBSTRAP-OPTIONS...: a root of the
# release CODENAME in DIR, from debian_lines (debian_source_lines first).
# mmdebstrap mounts /proc, /sys and /dev into the root while it works: in a
# mount namespace of its own, those go with it even if it is killed.
debian_root_make() {
  local dir=$1 release=$2 log=$3
  shift 3
  debian_root_remove "$dir.making"
  mkdir -p "$(dirname "$dir")"
  unshare --mount --propagation private -- mmdebstrap --mode=root "$@" \
    "$release" "$dir.making" "${debian_lines[@]}" >"$log" 2>&1 \
    || { tail -n 40 "$log" >&2; debian_root_remove "$dir.making"; return 1; }
  mv "$dir.making" "$dir"
  touch "$dir"
}

# debian_root_enter ROOT RUN NETWORK COMMAND...: runs COMMAND as root in
# /src of a throwaway layer (RUN/upper, which the caller fills) over ROOT,
# which stays as it was. NETWORK is "own" (loopback alone, so nothing in
# there meets a port of the machine's) or "machine" (the machine's, for apt).
# With DEBIAN_ROOT_CCACHE set, that folder of the machine's is ccache's
# cache in there, kept from one run to the next.
# COMMAND sees ORVANTO_THROWAWAY_ROOT=yes: what it installs goes with the run
# (tools/package-check.sh installs the package there).
debian_root_enter() {
  local root=$1 run=$2 network=$3
  shift 3
  local share=(--net)
  [ "$network" = own ] || share=()
  mkdir -p "$run/upper" "$run/work" "$run/merged"
  unshare --mount --propagation private "${share[@]}" --pid --fork -- /bin/bash -euc '
    root=$1 run=$2 network=$3 ccache=$4 m=$2/merged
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
    env=()
    if [ -n "$ccache" ]; then
      mkdir -p "$ccache" "$m/ccache"
      mount --bind "$ccache" "$m/ccache"
      env+=(CCACHE_DIR=/ccache)
    fi
    up="ip link set lo up && "
    [ "$network" = own ] || up=
    shift 4
    exec chroot "$m" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" ORVANTO_OTHER_RELEASE=no ORVANTO_THROWAWAY_ROOT=yes \
      "${env[@]}" \
      /bin/sh -ec "${up}cd /src && exec \"\$0\" \"\$@\"" "$@"
  ' debian-root "$root" "$run" "$network" "${DEBIAN_ROOT_CCACHE:-}" "$@"
}

# debian_root_remove DIR: removes a root or a run, and nothing outside it.
debian_root_remove() {
  [ -e "$1" ] || return 0
  rm -rf --one-file-system -- "$1"
}
