#!/usr/bin/env bash
# Sets up, builds from scratch and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --clang      clang and clang++ in build-clang/, its warnings errors too
# Arguments after the mode go to ctest (scripts/test.sh --clang -LE app).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

dir=build
# Warnings are errors here, unlike in a plain configuration.
flags=(-DDRUV_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags+=(-DDRUV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DDRUV_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "${1:-}" = "--clang" ]; then
  dir=build-clang
  export CC=clang CXX=clang++
fi
case ${1:-} in --sanitize | --clang) shift ;; esac

jobs=$(nproc)
cmake -S . -B "$dir" "${flags[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
