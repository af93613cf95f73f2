#!/usr/bin/env bash
# scripts/seam-link-check.sh against a small library and programs that stand
# in for its functions: it passes where the library's call reaches the
# program's, and names the function with the reason where it does not.  Each
# program is run on the library too, to show which function its call
# reached.  Usage: link-check-test.sh CHECK PROGRAM HIDDEN PRIVATE BOUND SYMBOLIC
set -euo pipefail
check=$1 program=$2 hidden=$3 private=$4 bound=$5 symbolic=$6

# program | library | the check's exit | a line it prints (grep -E) | the program's exit
cases=(
  "$program|$bound|0|call all 1 functions .* stands in for|0"
  "$program|$symbolic|1|^papplFakeStandIn: .* calls it without a relocation .* bypass the program's stand-in|1"
  "$hidden|$bound|1|^papplFakeStandIn: the program defines it but does not export it|1"
  "$private|$bound|1|^_papplFakePrivate: the program defines it, but .* does not export it|"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r prog lib want_exit want_line want_run <<<"$entry"
  name="$(basename "$prog") on $(basename "$(dirname "$lib")")"
  exit=0
  out=$(bash "$check" "$prog" "$lib" 2>&1) || exit=$?
  if [ "$exit" != "$want_exit" ] || ! grep -qE "$want_line" <<<"$out"; then
    printf '%s: the check exited %s, wanted %s and a line /%s/:\n%s\n' "$name" "$exit" "$want_exit" "$want_line" "$out"
    failed=1
  fi
  if [ -n "$want_run" ]; then
    run=0
    LD_LIBRARY_PATH=$(dirname "$lib") "$prog" || run=$?
    if [ "$run" != "$want_run" ]; then
      echo "$name: the program exited $run, wanted $want_run (0: the library's call reached the program's)"
      failed=1
    fi
  fi
done
[ "$failed" = 0 ] && echo "link-check-test: ${#cases[@]} cases as expected"
