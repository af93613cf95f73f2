#!/usr/bin/env bash
# Fails when a C++ file of ours is not formatted as .clang-format says, and
# names the lines.  "clang-format -i FILE" formats one.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format-check: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tools/*.cpp' 'tools/*.h' \
  'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h' 'app/*.cpp' 'app/*.h' 'include/*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "format-check: ${#files[@]} files formatted"
