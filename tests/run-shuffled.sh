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
# The binaries run side by side (as CTest runs them), each in its own order;
# SHUFFLE_JOBS caps how many at once (default: the machine's cores).
jobs=${SHUFFLE_JOBS:-$(nproc)}
logs=$(mktemp -d "${TMPDIR:-/tmp}/run-shuffled.XXXXXX")
trap 'rm -rf -- "$logs"' EXIT
run_one() {
  local binary=$1 filter=$2 seed=$3 out=$4
  if (cd "$(dirname "$binary")" && "$binary" --gtest_shuffle --gtest_repeat="$repeat" \
    --gtest_random_seed="$seed" --gtest_filter="$filter") >"$out.log" 2>&1; then
    echo 0 >"$out.status"
  else
    echo 1 >"$out.status"
  fi
}
names=()
seeds=()
while IFS=$'\t' read -r binary filter; do
  [ -n "$binary" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  seed=$((RANDOM % 99999 + 1))
  names+=("$binary")
  seeds+=("$seed")
  run_one "$binary" "$filter" "$seed" "$logs/${#names[@]}" &
done <<<"$plan"
wait || true
for i in "${!names[@]}"; do
  binary=${names[$i]}
  seed=${seeds[$i]}
  out="$logs/$((i + 1))"
  if [ "$(cat "$out.status" 2>/dev/null)" = 0 ]; then
    passed=$((passed + 1))
    echo "shuffled: $(basename "$binary") passed (seed $seed)"
  else
    failed=$((failed + 1))
    grep -E '^\[  FAILED  \]|Failure' "$out.log" | sort -u | head -20 >&2 || true
    echo "shuffled: $(basename "$binary") FAILED (seed $seed)" >&2
  fi
done

echo "run-shuffled: $passed binaries passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
