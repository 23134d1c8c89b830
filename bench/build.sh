# Sourced by bench/run.sh and bench/flood.sh, from the top of the tree: what
# the benchmarks need installed, and the program with the benchmark's
# helpers built in a build directory of their own ($build), so that a
# benchmark never races a test build in build/; the same build type as
# setup.sh, and its hardening flags (tools/hardening.sh): the benchmarks
# measure the program the package ships.
source tools/packages.sh
source tools/hardening.sh
tools/install-missing.sh "${bench_packages[@]}"
build=${ORVANTO_BENCH_BUILD:-build-bench}
echo "Building Orvanto and the benchmark's helpers in $build/ ..." >&2
hardened
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "${hardening[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" \
  --target orvanto orvanto_floor orvanto_floor_text orvanto_echo orvanto_echo_qt \
  orvanto_mapwatch >/dev/null
