#!/usr/bin/env bash
# Builds the Debian package from debian/ and checks it, once per run:
#
#   1. dpkg-buildpackage -us -uc in a copy of the tree, its tests included
#      (dh_auto_test); the build log through blhc, every hardening flag of
#      debian/rules on every compile and link;
#   2. lintian --pedantic on the source and binary packages: nothing may show
#      but what the placeholder maintainer address and the missing homepage
#      cause (README: what a release fills in). Info tags are not asked for:
#      Debian 13's says the Standards-Version is older than its newest, and
#      4.6.2 is the newest that Debian 12's lintian takes without a warning;
#   3. ufw and firewalld read the package's profiles for them as they read
#      installed ones (packaging/firewall-check.sh: downloaded only by
#      tools/firewall-debs.sh, they are installed into a throwaway layer over
#      this machine's root, never on the machine), and the ufw one, under
#      /etc, is a conffile;
#   4. a second build of the same tree in another directory, under another
#      umask and time zone, without its tests (DEB_BUILD_OPTIONS=nocheck, which
#      must not change what is built): the .deb files must be byte for byte
#      the same, and diffoscope says what differs when they are not;
#   5. autopkgtest (debian/tests) on the package of the first build, installed
#      into a throwaway layer over this machine's root in namespaces of its
#      own, so that neither the installation nor the game's port reaches the
#      machine. In the other release's root, which is itself a throwaway
#      layer (tools/other-release.sh), it installs there.
#
#   tools/package-check.sh [DIR]   # DIR (default build/package) keeps the
#                                  # packages, the logs and the artefacts
#
# Needs root for the namespaces of steps 3 and 5, and the package_packages of
# tools/packages.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/package}")
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$out"
fi
source tools/packages.sh
tools/install-missing.sh "${package_packages[@]}" lintian dpkg-dev
tools/firewall-debs.sh
rm -rf --one-file-system "$out"
mkdir -p "$out"
jobs=$(nproc)
status=0

# The tree as it stands (tracked and untracked files, not the ignored ones
# such as build directories), as in tools/other-release.sh, its files' modes
# as the umask makes them, as a checkout under that umask would have them.
copy_tree() {
  mkdir -p "$1"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion \
      | tar -xf - --no-same-permissions -C "$1"
  else
    tar -cf - --exclude=./build --exclude=./build-san . | tar -xf - --no-same-permissions -C "$1"
  fi
}

# build NAME UMASK TZ DEB_BUILD_OPTIONS [dpkg-buildpackage options]: builds
# the package in $out/NAME/orvanto-NAME, whose path differs from one build
# to the other; the packages land in $out/NAME. Each build compiles for
# itself, without ccache: objects cached from the other build would hide a
# difference between the two.
build() {
  local name=$1 mask=$2 zone=$3 options=$4 started=$SECONDS
  shift 4
  (umask "$mask" && copy_tree "$out/$name/orvanto-$name")
  # A checkout under a umask that lets the group write gives group-writable
  # files too; tar only takes bits away.
  [ $((8#$mask & 8#020)) -ne 0 ] || chmod -R g+w "$out/$name/orvanto-$name"
  echo "== dpkg-buildpackage $* in $out/$name/orvanto-$name (umask $mask, TZ=$zone${options:+, $options})"
  if ! (unset CMAKE_CXX_COMPILER_LAUNCHER CCACHE_BASEDIR
        cd "$out/$name/orvanto-$name" && umask "$mask" \
        && export DEB_BUILD_OPTIONS="parallel=$jobs $options" \
        && echo "DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS" \
        && TZ=$zone dpkg-buildpackage -us -uc "$@") >"$out/$name.log" 2>&1; then
    tail -n 60 "$out/$name.log"
    echo "FAIL: dpkg-buildpackage ($name); the log is $out/$name.log"
    exit 1
  fi
  tail -n 3 "$out/$name.log"
  echo "(built in $((SECONDS - started)) s)"
}

build a 0022 UTC ""
# The test suite's lines, skips with their reasons included.
grep -E '^ *[0-9]+/[0-9]+ Test|tests passed|SKIP' "$out/a.log" || true

# The log names the build's parallel jobs as a build daemon's does: blhc
# looks that many lines (twice over) past a "Building CXX object" line for
# its compiler command, which parallel jobs interleave with theirs.
# --bindnow: debian/rules asks for every feature. PIE is left to the
# compiler, which makes it by default on both releases (hardening.sh checks
# the program is one), so there is no flag for blhc to look for.
echo "== blhc: the hardening flags on every compile and link"
if blhc --bindnow "$out/a.log"; then echo "blhc: every flag on every line"; else status=1; fi

echo "== lintian --pedantic on the source and binary packages"
started=$SECONDS
changes=$(echo "$out"/a/orvanto_*.changes)
lintian --pedantic --fail-on none "$changes" >"$out/lintian.txt" 2>&1 \
  || { cat "$out/lintian.txt"; echo "FAIL: lintian did not run to the end"; exit 1; }
cat "$out/lintian.txt"
echo "(lintian in $((SECONDS - started)) s)"
# What a release fills in (README): the maintainer's address, whose
# placeholder is no one's, and the homepage, which Orvanto has not got (the
# metainfo's AppStream check says so too on releases whose lintian runs it).
allowed="bogus-mail-host bogus-mail-host-in-debian-changelog no-homepage-field"
# A tag line is "E: PACKAGE[ TYPE]: TAG ...".
found=$(awk -v allowed="$allowed" '
  BEGIN { n = split(allowed, list, " "); for (i = 1; i <= n; i++) ok[list[i]] = 1 }
  /^[EWIPX]: / { line = $0; sub(/^[EWIPX]: [^:]*: /, "", line); split(line, word, " ")
                 if (!(word[1] in ok)) print }' "$out/lintian.txt")
tag=appstream-metadata-validation-failed
if printf '%s\n' "$found" | grep -q " $tag "; then
  tree=$(mktemp -d)
  dpkg-deb -x "$out"/a/orvanto_*.deb "$tree"
  if appstreamcli validate-tree --no-net --override=url-homepage-missing=info "$tree" >/dev/null 2>&1; then
    echo "($tag: the only warning is url-homepage-missing, the missing homepage)"
    found=$(printf '%s\n' "$found" | grep -v " $tag " || true)
  fi
  rm -rf "$tree"
fi
if [ -n "$found" ]; then
  echo "FAIL: lintian tags beyond the placeholder address and the missing homepage:"
  echo "$found"
  status=1
else
  echo "lintian: nothing but the placeholder address and the missing homepage"
fi

echo "== the firewalls' profiles in the package, as ufw and firewalld read them"
tree=$(mktemp -d)
dpkg-deb -x "$out"/a/orvanto_*.deb "$tree"
dpkg-deb -e "$out"/a/orvanto_*.deb "$tree/DEBIAN"
# An administrator's edit of the ufw profile under /etc survives an upgrade.
if grep -qx /etc/ufw/applications.d/orvanto "$tree/DEBIAN/conffiles" 2>/dev/null; then
  echo "conffile: /etc/ufw/applications.d/orvanto"
else
  echo "FAIL: /etc/ufw/applications.d/orvanto is no conffile of the package"
  status=1
fi
# Here the tools are downloaded (or installed, in the other release's root)
# and this runs as root: a skip is a failure.
packaging/firewall-check.sh "$tree/etc/ufw/applications.d/orvanto" \
  "$tree/usr/lib/firewalld/services/orvanto.xml" || { echo "FAIL: the firewalls' profiles"; status=1; }
rm -rf "$tree"

build b 0002 Pacific/Kiritimati nocheck -b
echo "== the two builds' packages"
(cd "$out/a" && sha256sum -- *.deb) | tee "$out/a.sha256"
(cd "$out/b" && sha256sum -- *.deb) | tee "$out/b.sha256"
if cmp -s "$out/a.sha256" "$out/b.sha256"; then
  echo "reproducible: the two builds' packages are the same, byte for byte"
else
  status=1
  echo "FAIL: the two builds differ"
  for deb in "$out"/a/*.deb; do
    other=$out/b/$(basename "$deb")
    if [ ! -f "$other" ]; then
      echo "only the first build made $(basename "$deb")"
    elif ! cmp -s "$deb" "$other"; then
      if command -v diffoscope >/dev/null 2>&1; then
        diffoscope --text "$out/diffoscope-$(basename "$deb").txt" "$deb" "$other" || true
        head -n 150 "$out/diffoscope-$(basename "$deb").txt"
      else
        echo "$(basename "$deb") differs (diffoscope is not installed)"
      fi
    fi
  done
fi

echo "== autopkgtest on the installed package"
started=$SECONDS
deb=$(echo "$out"/a/orvanto_*.deb)
source=$out/a/orvanto-a
mkdir -p "$out/autopkgtest"
test_command=(autopkgtest --output-dir "$out/autopkgtest/out" "$deb" "$source" -- null)
if [ "${ORVANTO_THROWAWAY_ROOT:-}" = yes ]; then
  # Already a layer that goes with the run, with loopback alone.
  "${test_command[@]}" >"$out/autopkgtest.log" 2>&1 || autopkgtest_status=$?
else
  # A layer over this machine's root: the root is bound (without the mounts
  # below it) as the layer's lower half, the upper half is a tmpfs, and
  # both go with the mount namespace. /work-like trees outside the root's
  # file system are not in it, so the package and the source go with the
  # layer's upper half.
  run=$(mktemp -d)
  source tools/debian-root.sh
  autopkgtest_status=0
  unshare --mount --propagation private -- /bin/bash -euc '
    run=$1 out=$2 deb=$3 source=$4
    shift 4
    mount -t tmpfs -o mode=755 layer "$run"
    mkdir -p "$run/lower" "$run/upper/src"
    mount --bind / "$run/lower"
    cp "$deb" "$run/upper/src/"
    cp -a "$source" "$run/upper/src/source"
    source tools/debian-root.sh
    status=0
    debian_root_enter "$run/lower" "$run" own autopkgtest --output-dir /src/out \
      "/src/$(basename "$deb")" /src/source -- null || status=$?
    cp -a "$run/upper/src/out" "$out/autopkgtest/out" 2>/dev/null || true
    exit "$status"
  ' package-check "$run" "$out" "$deb" "$source" >"$out/autopkgtest.log" 2>&1 || autopkgtest_status=$?
  rmdir "$run" 2>/dev/null || true
fi
grep -E '^(network game|step [0-9]+:)' "$out/autopkgtest.log" | tail -n 3 || true
cat "$out/autopkgtest/out/summary" 2>/dev/null || tail -n 20 "$out/autopkgtest.log"
echo "(autopkgtest in $((SECONDS - started)) s, exit ${autopkgtest_status:-0})"
if [ "${autopkgtest_status:-0}" -ne 0 ]; then
  status=1
  echo "FAIL: autopkgtest; its log is $out/autopkgtest.log"
fi
exit "$status"
