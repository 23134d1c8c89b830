#!/bin/sh
# lintian-package.sh BUILD_DIR CPACK [ALLOWED_TAG...]
# Builds the Debian package of BUILD_DIR with cpack in a scratch directory
# and runs lintian on it. Any error or warning fails the check, but for the
# ALLOWED_TAGs: those of the placeholder address while the maintainer is
# left at its default, and AppStream's warning of the missing homepage. Info tags are shown, not counted. Also fails when
# the newest changelog entry is not for the package's version. Exits 77 (a
# skip) when lintian or dpkg-deb is not installed.
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR CPACK [ALLOWED_TAG...]" >&2; exit 2; }
build=$1 cpack=$2
shift 2
allowed="$*"
for tool in lintian:lintian dpkg-deb:dpkg; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "SKIP: ${tool%%:*} is not installed (Debian package ${tool#*:})"
    exit 77
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
set -- "$scratch"/out/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  cat "$scratch/cpack.log"
  echo "FAIL: expected one package, found: $*"
  exit 1
fi
deb=$1
echo "package: $(basename "$deb")"

status=0
version=$(dpkg-deb -f "$deb" Package Version | sed -n 's/^Version: //p')
newest=$(dpkg-deb --fsys-tarfile "$deb" \
  | tar -xOf - ./usr/share/doc/orvanto/changelog.Debian.gz \
  | gzip -dc | sed -n '1s/^orvanto (\([^)]*\)).*/\1/p')
if [ "$version" != "$newest" ]; then
  echo "FAIL: the package is version $version, the newest changelog entry is for '$newest':" \
       "add an entry to packaging/changelog.Debian.in"
  status=1
fi

# --fail-on none: lintian's exit code then says only whether it ran; what
# it found is judged here, tag by tag.
if ! lintian --display-info --fail-on none "$deb" >"$scratch/lintian.out" 2>&1; then
  cat "$scratch/lintian.out"
  echo "FAIL: lintian did not run to the end"
  exit 1
fi
cat "$scratch/lintian.out"
found=$(awk -v allowed="$allowed" '
  BEGIN { n = split(allowed, list, " "); for (i = 1; i <= n; i++) ok[list[i]] = 1 }
  /^[EW]: / && !($3 in ok)' "$scratch/lintian.out")

# Lintian runs AppStream's validate-tree on the package and calls any
# warning a failure. Orvanto has no website, and AppStream 1.0 warns of a
# missing homepage (see validate.sh): when that is the only warning, the
# tag is shown but not counted; any other makes it count.
tag=appstream-metadata-validation-failed
if printf '%s\n' "$found" | grep -q " $tag "; then
  dpkg-deb -x "$deb" "$scratch/tree"
  if appstreamcli validate-tree --no-net --override=url-homepage-missing=info "$scratch/tree" \
      >"$scratch/appstream.out" 2>&1; then
    echo "($tag: the metainfo's only warning is url-homepage-missing, not counted)"
    found=$(printf '%s\n' "$found" | grep -v " $tag " || true)
  else
    cat "$scratch/appstream.out"
  fi
fi
if [ -n "$found" ]; then
  echo "FAIL: lintian errors or warnings:"
  echo "$found"
  status=1
fi
[ $status -ne 0 ] || echo "lintian: no errors or warnings${allowed:+ but the allowed $allowed}"
exit $status
