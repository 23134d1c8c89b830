# Sourced by setup.sh and bench/build.sh, from the top of the source tree.
# The compiler and linker flags of a Debian package of this release, with
# every hardening feature on as debian/rules asks for them (the game parses
# what strangers send it): the program built by setup.sh is the one the
# package ships, the suite checks it (packaging/hardening.sh), and the
# benchmarks measure that same program. hardened sets the array
# `hardening` to the CMake options that give them; they go on every
# configure, so that a build directory made before takes them too.
hardened() {
  flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
  hardening=(-DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)"
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)")
}
