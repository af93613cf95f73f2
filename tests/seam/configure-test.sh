#!/usr/bin/env bash
# The project configured against PAPPLs its fixes do not fit: each stops
# the configuration with its reason, and no build system is made (so that
# nothing is built); a PAPPL 1.3 of another patch level configures.  Each
# PAPPL is the installed one's pappl.pc with another version, or with its
# library in another folder.
# Usage: configure-test.sh CMAKE SOURCE_DIR SYMBOLIC_LIBPAPPL_DIR
set -euo pipefail
cmake=$1 source=$2 symbolic=$3
pc=$(pkg-config --variable=pcfiledir pappl)/pappl.pc
[ -f "$pc" ] || { echo "configure-test: no pappl.pc installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# version | folder of libpappl ("" the installed one's) | words the
# configuration prints, its lines joined ("" where it goes through)
cases=(
  "1.4.0||PAPPL 1.4.0 found; druv-printer-app is made for PAPPL 1.3.x"
  "1.2.9||PAPPL 1.2.9 found"
  "1.30.1||PAPPL 1.30.1 found"
  "2.3.1||PAPPL 2.3.1 found"
  "1.3.1|$symbolic|calls none of PAPPL's own functions through the dynamic linker"
  "1.3.7||"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r version libdir want <<<"$entry"
  rm -rf "$work/pc" "$work/build"
  mkdir -p "$work/pc"
  sed -e "s/^Version:.*/Version: $version/" ${libdir:+-e "s|^libdir=.*|libdir=$libdir|"} "$pc" >"$work/pc/pappl.pc"
  exit=0
  out=$(PKG_CONFIG_PATH=$work/pc "$cmake" -S "$source" -B "$work/build" -DDRUV_TESTS=OFF -DDRUV_BENCH=OFF 2>&1) || exit=$?
  made=$(find "$work/build" -maxdepth 1 \( -name Makefile -o -name build.ninja \) | wc -l)
  name="PAPPL $version${libdir:+ (libpappl of $libdir)}"
  if [ -n "$want" ] && { [ "$exit" = 0 ] || [ "$made" != 0 ] || ! tr -s '[:space:]' ' ' <<<"$out" | grep -qF -- "$want"; }; then
    printf '%s: exit %s, build system made: %s; wanted a stop and "%s":\n%s\n' "$name" "$exit" "$made" "$want" "$out"
    failed=1
  elif [ -z "$want" ] && { [ "$exit" != 0 ] || [ "$made" = 0 ]; }; then
    printf '%s: wanted a configured build:\n%s\n' "$name" "$out"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "configure-test: ${#cases[@]} PAPPLs configured as expected"
