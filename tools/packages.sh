# Sourced by setup.sh, bench/run.sh and tools/checked-build.sh: the Debian
# packages each of them needs, one list for every script. The names are the
# unversioned ones, so the same lists serve Debian 12 and Debian 13.
#
# game_packages: what building and running the game needs, and nothing else,
#   so that "setup.sh play" is quick: the compiler, CMake, Qt, the XCB headers
#   of the attention hint, the fonts its screens are laid out for, and
#   dpkg-dev for dpkg-buildflags, Debian's hardening flags.
# test_packages: what the whole suite needs besides: Qt's platform headers
#   (tst_access turns accessibility on offscreen), X under Xvfb, the
#   accessibility bus, the screen reader with its speech, the desktop
#   files' validators, lintian, clang's sanitizer runtimes, the network
#   namespaces of tst_vanish, the LAN of tst_lan and e2e_heard_lan (Avahi's
#   daemon and browser, and python3-zeroconf as another mDNS stack), and ccache, so that a build of the same
#   sources again (the other release's root, a new clone) compiles nothing.
# checked_packages: the clang build of the sanitized suite and the fuzzers,
#   and llvm for llvm-symbolizer, without which a sanitizer's report names
#   no function (Debian 13 does not pull it in with clang).
# package_packages: what building the Debian package from debian/ needs and
#   what checks it: build-essential (which dpkg-buildpackage requires of
#   every build), debhelper, the hardening check of its build log, the test
#   of the installed package, and diffoscope for two builds that differ.
# firewall_packages: ufw and firewalld, which read the package's profiles for
#   them. They are never installed on the machine, being its firewall's
#   managers (where systemd runs, installing firewalld starts it with its
#   default zone): tools/firewall-debs.sh only downloads them, and
#   packaging/firewall-check.sh installs them into a throwaway layer over the
#   machine's root, where nothing runs. The other release's root, itself no
#   machine's system, has them installed (tools/other-release.sh).
# wayland_packages: a headless Wayland compositor and Qt's Wayland platform,
#   for the program as a native Wayland client.
# bench_packages: what bench/run.sh needs besides the game's.
# screen_reader_packages: Orca and its speech, with sound to libao's null
#   output: the heard game of the tests and bench/run.sh --screen-reader.
# other_release_packages: what tools/other-release.sh needs to make a root of
#   the other release.

# shellcheck disable=SC2034 # the lists are read by whoever sources this file
game_packages=(cmake g++ make qt6-base-dev qt6-base-private-dev libxcb1-dev fonts-liberation2 fonts-dejavu-core dpkg-dev)
screen_reader_packages=(orca speech-dispatcher speech-dispatcher-audio-plugins
  speech-dispatcher-espeak-ng espeak-ng libao4)
checked_packages=(clang libclang-rt-dev llvm cmake make qt6-base-dev qt6-base-private-dev libxcb1-dev)
package_packages=(build-essential debhelper fakeroot blhc autopkgtest diffoscope-minimal)
firewall_packages=(ufw firewalld)
wayland_packages=(mutter qt6-wayland)
test_packages=("${game_packages[@]}" "${checked_packages[@]}"
  "${package_packages[@]}" "${wayland_packages[@]}"
  libx11-dev libxdamage-dev xvfb xdotool x11-utils imagemagick
  dbus at-spi2-core python3-pyatspi
  "${screen_reader_packages[@]}"
  desktop-file-utils appstream dpkg-dev file lintian
  iproute2 avahi-daemon avahi-utils python3-zeroconf ccache)
other_release_packages=(mmdebstrap)
bench_packages=("${game_packages[@]}" libx11-dev libxdamage-dev xvfb xdotool dbus
  at-spi2-core python3)
