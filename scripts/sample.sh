#!/usr/bin/env bash
# The main job: prints the sample shipping label (samples/shipping-label.ps)
# through a private CUPS scheduler, cups-filters and rastertodruv on a 4-inch
# 203 dpi queue, and shows what the printer would receive.
#   out/sample.druv     the DRUV job as the printer would get it
#   out/label-001.png   its label, drawn by druv-inspect
# The system's scheduler is not used or touched; the private one is stopped
# again whatever happens.  BUILD_DIR names another build directory than
# build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

bash scripts/setup.sh

cmake -S . -B "$build"
cmake --build "$build" -j "$(nproc)" --target rastertodruv druv-inspect druv-ppds

work=$(mktemp -d "${TMPDIR:-/tmp}/druv-sample.XXXXXX")
# The scheduler runs the filters as its own user, who must reach them.
chmod 0755 "$work"
cups="$work/cups"
cleanup() {
  bash tests/e2e/private-cupsd.sh stop "$cups" || true
  rm -rf "$work"
}
trap cleanup EXIT

bash tests/e2e/private-cupsd.sh start "$cups" "$build/rastertodruv"
bash tests/e2e/private-cupsd.sh queue "$cups" druv-sample "$build/ppd/druv4203.ppd"
eval "$(bash tests/e2e/private-cupsd.sh env "$cups")"

gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$work/shipping-label.pdf" \
  samples/shipping-label.ps

request=$(lp -d druv-sample -o PageSize=w288h432 -t "shipping label" "$work/shipping-label.pdf")
job=${request#request id is druv-sample-}
job=${job%% *}
bash tests/e2e/private-cupsd.sh wait "$cups" "$job" 120

mkdir -p out
cp "$cups/capture/job-$job.druv" out/sample.druv
chmod 0644 out/sample.druv
rm -f out/label-*.png
"$build/tools/druv-inspect" --png out out/sample.druv >/dev/null
echo
"$build/tools/druv-inspect" out/sample.druv
echo
echo "Wrote out/sample.druv and out/label-001.png"
