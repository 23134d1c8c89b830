#!/usr/bin/env bash
# Sets up a Debian 12 or Debian 13 machine for Orvanto and builds it, then
# starts the game ("play", the default) or runs the whole test suite ("test").
# "play" installs and builds only what the game needs.
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-play}
case "$mode" in
  play | test) ;;
  *) echo "usage: $0 [play|test]" >&2; exit 2 ;;
esac

source tools/packages.sh
jobs=$(nproc)
source tools/hardening.sh
if [ "$mode" = play ]; then
  tools/install-missing.sh "${game_packages[@]}"
  hardened
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "${hardening[@]}"
  cmake --build build --parallel "$jobs" --target orvanto
  exec ./build/orvanto
fi

tools/install-missing.sh "${test_packages[@]}"
# ufw and firewalld, only downloaded: the firewall check installs them into
# a throwaway layer, never on this machine.
tools/firewall-debs.sh
# The suite builds the same sources several times (here, with clang, in the
# other release's root): ccache, with paths taken from here, compiles each
# once per machine and compiler. Only a new build directory takes it up.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD
hardened
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "${hardening[@]}"
cmake --build build --parallel "$jobs"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure --parallel "$jobs"
# Once more on the same build as a desktop runs it: as a user who is not
# root, at a soft limit of 1024 open files, that user's own Orca running.
tools/suite-as-a-user.sh build
# The Debian package, built as Debian builds it, checked by lintian, built
# again to be compared byte for byte, and tested installed (autopkgtest).
tools/package-check.sh build/package
# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then
# a minute of fuzzing; both build with clang in build-san/.
tools/sanitized-tests.sh
fuzz/run.sh 60
# Then all of it again on the other Debian release, in a root of its own
# (ORVANTO_OTHER_RELEASE=no leaves that out; the root itself sets it).
if [ "${ORVANTO_OTHER_RELEASE:-yes}" != no ]; then
  tools/other-release.sh
fi
