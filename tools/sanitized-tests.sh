#!/usr/bin/env bash
# Builds the program and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs the CTest suite under them, all
# but the end-to-end tests (labelled e2e, or named e2e_* as the first one is
# without a label): those drive the real program under Xvfb and belong to
# the normal build. Any sanitizer report fails the run; the known
# ones of the libraries below us are suppressed in tests/sanitizers.supp.
#
#   tools/sanitized-tests.sh [extra ctest arguments]
#
# The build directory (build-san, or $ORVANTO_CHECKED_BUILD) is the one that
# fuzz/run.sh uses too.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/checked-build.sh

start=$SECONDS
checked_build_configure

# Only what the tests run: the program and every test program, as CTest
# lists them.
not_e2e=(-LE e2e -E '^e2e_')
listed=$(cmake -D BUILD="$checked_build" -D "SELECT=$(IFS=';'; echo "${not_e2e[*]}")" \
  -P tools/test-programs.cmake)
mapfile -t programs <<<"$listed"
targets=(orvanto "${programs[@]}")
cmake --build "$checked_build" --parallel "$(nproc)" --target "${targets[@]}"
built=$SECONDS

# Each report also goes to a file of its own, so that none can pass unseen,
# whatever the exit code of the process that made it.
reports=$PWD/$checked_build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$sanitizer_suppressions:print_suppressions=0"

status=0
ctest --test-dir "$checked_build" "${not_e2e[@]}" --output-on-failure --parallel "$(nproc)" "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "--- $report" >&2
    cat "$report" >&2
  done
  status=1
fi
echo "sanitized tests: build $((built - start)) s, tests $((SECONDS - built)) s, exit $status"
exit "$status"
