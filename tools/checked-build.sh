# Sourced by tools/sanitized-tests.sh and fuzz/run.sh, from the top of the
# source tree. The checked build is one clang build directory with
# AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets, so that
# the sanitized tests and the fuzzers are compiled once for both.
#
#   ORVANTO_CHECKED_BUILD  the build directory (default: build-san)

checked_build=${ORVANTO_CHECKED_BUILD:-build-san}
sanitizer_suppressions=$PWD/tests/sanitizers.supp

# Installs clang, its sanitizer and libFuzzer runtimes and the build tools
# where they are missing, then configures the checked build directory.
checked_build_configure() {
  source tools/packages.sh
  tools/install-missing.sh "${checked_packages[@]}"
  mkdir -p "$checked_build"
  cmake -S . -B "$checked_build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANTO_SANITIZE=ON -DORVANTO_FUZZ=ON >"$checked_build/configure.log" 2>&1 \
    || { cat "$checked_build/configure.log" >&2; return 1; }
}
