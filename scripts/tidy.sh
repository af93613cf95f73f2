#!/usr/bin/env bash
# clang-tidy over src/, tools/, app/ and tests/ with the checks of .clang-tidy, from the
# compile commands of a build (BUILD_DIR, default build/; configured here
# when it has none).  Prints each finding once and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
command -v run-clang-tidy >/dev/null || { echo "tidy: clang-tidy is not installed" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || cmake -S . -B "$build" >/dev/null

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The build's own warning flags are the compiler's business, not the linter's.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet -extra-arg=-Wno-everything "^$root/(src|tools|app(/[a-z0-9_]+)?|tests(/[a-z0-9_]+)?)/[^/]*\.cpp\$" >"$log" 2>&1 ||
  { sed 's/\x1b\[[0-9;]*m//g' "$log" >&2; echo "tidy: clang-tidy failed" >&2; exit 1; }
# A header's findings come once for every file that includes it.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (warning|error): ' | sed "s|^$root/||" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy: $(echo "$findings" | wc -l) findings" >&2
  exit 1
fi
echo "tidy: no findings"
