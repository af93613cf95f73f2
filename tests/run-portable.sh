#!/usr/bin/env bash
# tests/run-portable.sh [BUILD_DIR]: builds the filter's row conversions
# without SSE2 (-DDRUV_NO_SIMD=ON, default build-nosimd) and runs the tests
# that carry the label "conversion" on them, so that the portable path that
# other processors take is tested on x86 too.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-nosimd}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -DDRUV_NO_SIMD=ON -DDRUV_BENCH=OFF -DDRUV_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target convert_test spool_test
ctest --test-dir "$build" -L conversion --output-on-failure -j "$jobs"
