#!/bin/sh
# validate.sh desktop FILE | metainfo FILE | installed BUILD_DIR [CMAKE]
# Runs the freedesktop validators: on the desktop entry, on the metainfo
# file, or on a trial install of the build (metainfo, desktop entry and
# icons as a software centre finds them). Exits 77 (a skip) when the tool
# is not installed.
kind=$1 file=$2
case $kind in
  desktop) tool=desktop-file-validate package=desktop-file-utils ;;
  metainfo | installed) tool=appstreamcli package=appstream ;;
  *) echo "usage: $0 desktop FILE | metainfo FILE | installed BUILD_DIR" >&2; exit 2 ;;
esac
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "SKIP: $tool is not installed (Debian package $package)"
  exit 77
fi
set -e

# Orvanto has no website, and none is made up to please the validator:
# AppStream 1.0 warns of a missing homepage (url-homepage-missing), and that
# one warning is shown as a note instead; every other warning still fails.
# AppStream 0.16 makes no such check and knows no such tag, so it runs as it
# is.
appstream() {
  command=$1
  shift
  out=$(appstreamcli "$command" --no-net --explain --override=url-homepage-missing=info "$@" 2>&1) \
    && { echo "$out"; return 0; }
  case $out in
    *"'url-homepage-missing' is not recognized"*) appstreamcli "$command" --no-net --explain "$@" ;;
    *) echo "$out"; return 1 ;;
  esac
}

case $kind in
  desktop)
    # desktop-file-validate exits 0 on warnings and hints (a hint is, for
    # instance, a category that may leave the entry out of the games menu);
    # here any remark is a failure.
    out=$(desktop-file-validate "$file" 2>&1) || { echo "$out"; exit 1; }
    if [ -n "$out" ]; then echo "$out"; exit 1; fi
    echo "$file: valid"
    ;;
  metainfo)
    appstream validate "$file"
    ;;
  installed)
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    "${3:-cmake}" --install "$file" --prefix "$root" >/dev/null
    appstream validate-tree "$root"
    icon=$(sed -n 's/^Icon=//p' "$root"/share/applications/*.desktop)
    for size in 16x16 24x24 32x32 48x48 64x64 128x128 256x256 scalable; do
      found=$(ls "$root/share/icons/hicolor/$size/apps/$icon".* 2>/dev/null || true)
      [ -n "$found" ] || { echo "no $size icon named $icon installed"; exit 1; }
    done
    echo "icon $icon installed in every size"
    ;;
esac
