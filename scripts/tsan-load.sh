#!/usr/bin/env bash
# The printer application built with ThreadSanitizer (in build-tsan/) and
# its load test run against it, a shutdown amid clients and a PDF whose
# renderer is killed by its watch: the test's clients and the server both
# stop at the first data race.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-tsan -DDRUV_WERROR=ON -DDRUV_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake --build build-tsan -j "$jobs" --target app_load_test app_connections_test app_preview_test druv-printer-app
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/app/tsan.supp"
ctest --test-dir build-tsan --output-on-failure -R '^(AppLoad\.|ConnectionsAtShutdown\.|PreviewTest\.LoopingPdfUploadEndsAtThePageLimitWithItsReason$)'
