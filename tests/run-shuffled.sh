#!/usr/bin/env bash
# tests/run-shuffled.sh [BUILD_DIR] [REPEAT]: runs every test binary's tests
# that CTest runs without a scheduler or a long load (labels e2e and load
# left out) in a shuffled order, REPEAT times over (default 2) in one
# process, so that a test that depends on what another one left behind, or
# on running first, fails.
# Each binary gets a fresh random seed, printed with its result so that a
# failing order can be run again (--gtest_random_seed=SEED).
set -euo pipefail

build=${1:-build}
repeat=${2:-2}
[ -f "$build/CTestTestfile.cmake" ] || { echo "run-shuffled: no CTest build in $build" >&2; exit 2; }

# "binary<TAB>filter" per test binary: the names of its tests that CTest
# runs with -LE 'e2e|load', joined into one GoogleTest filter.
plan=$(ctest --test-dir "$build" -N -V -LE 'e2e|load' |
  sed -n 's/^[0-9]*: Test command: \([^ ]*\) "--gtest_filter=\([^"]*\)".*/\1\t\2/p' |
  awk -F'\t' '{ names[$1] = ($1 in names) ? names[$1] ":" $2 : $2 }
               END { for (b in names) print b "\t" names[b] }' | sort)

passed=0
failed=0
log=$(mktemp "${TMPDIR:-/tmp}/run-shuffled.XXXXXX")
trap 'rm -f -- "$log"' EXIT
while IFS=$'\t' read -r binary filter; do
  [ -n "$binary" ] || continue
  seed=$((RANDOM % 99999 + 1))
  if (cd "$(dirname "$binary")" && "$binary" --gtest_shuffle --gtest_repeat="$repeat" \
    --gtest_random_seed="$seed" --gtest_filter="$filter") >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "shuffled: $(basename "$binary") passed (seed $seed)"
  else
    failed=$((failed + 1))
    grep -E '^\[  FAILED  \]|Failure' "$log" | sort -u | head -20 >&2 || true
    echo "shuffled: $(basename "$binary") FAILED (seed $seed)" >&2
  fi
done <<<"$plan"

echo "run-shuffled: $passed binaries passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
