#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them side by side, each on a scratch
# copy of its seed corpus in fuzz/corpus/, for the given number of seconds
# (default 60). Prints the executions and the time of each; exits non-zero on
# a crash, a broken invariant, a hang or any sanitizer report, and keeps the
# input that did it in <build>/fuzz-findings/.
#
#   fuzz/run.sh [seconds]
#
# The build directory (build-san, or $ORVANTO_CHECKED_BUILD) is the one that
# tools/sanitized-tests.sh uses too.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/checked-build.sh

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
targets=(fuzz_wire fuzz_window)

checked_build_configure
cmake --build "$checked_build" --parallel "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS="suppressions=$sanitizer_suppressions:print_suppressions=0"

work=$checked_build/fuzz-scratch
findings=$checked_build/fuzz-findings
rm -rf "$work" "$findings"
mkdir -p "$work" "$findings"

started=$SECONDS
pids=()
for target in "${targets[@]}"; do
  cp -r "fuzz/corpus/$target" "$work/$target"
  "$checked_build/fuzz/$target" "$work/$target" -max_total_time="$seconds" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" >"$work/$target.log" 2>&1 &
  pids+=($!)
done

status=0
total=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$work/$target.log
  code=0
  wait "${pids[$i]}" || code=$?
  # A run that stops on a finding prints its statistics more than once;
  # the last are the final ones.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  took=$((SECONDS - started))
  found=$(find "$work/$target" -type f | wc -l)
  echo "$target: ${runs:-?} executions in $took s (${rate:-?} exec/s), corpus $(find "fuzz/corpus/$target" -type f | wc -l) -> $found files, exit $code"
  total=$((total + ${runs:-0}))
  if ((code != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|check failed' "$log"; then
    echo "--- $target failed; its log ($log) ends:" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
echo "fuzzing: $total executions in all, ${seconds} s each target, exit $status"
if ((status != 0)); then
  echo "Findings (reproduce with $checked_build/fuzz/<target> <file>):" >&2
  ls -l "$findings" >&2
fi
exit "$status"
