#!/usr/bin/env bash
# Fails when the filter imports a CUPS or PPD function other than the raster
# reads it calls directly: every entry of its CUPS table is looked up at run
# time, so that a library lacking one gives the filter's own binding error,
# not the loader's.  Usage: filter-imports-check.sh [path/to/rastertodruv]
set -euo pipefail
filter=${1:-build/rastertodruv}
raster='^(cupsRasterOpenIO|cupsRasterReadHeader2|cupsRasterReadPixels|cupsRasterClose|cupsRasterErrorString)$'
imports=$(nm -D --undefined-only "$filter" | awk '{print $NF}' | sed 's/@.*//')
[ -n "$imports" ] || { echo "filter-imports-check: no imports read from $filter" >&2; exit 1; }
extra=$(grep -E 'cups|ppd' <<<"$imports" | grep -Ev "$raster" || true)
if [ -n "$extra" ]; then
  echo "$extra"
  echo "filter-imports-check: $filter imports these CUPS functions itself" >&2
  exit 1
fi
echo "filter-imports-check: $filter imports only the raster reads from libcups"
