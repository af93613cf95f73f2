#!/usr/bin/env bash
# Fails when PAPPL's (or libcups') own calls would miss a function the
# program stands in for (app/pappl13/): each one must be in the program's
# dynamic symbol table, and the library that defines it must call it
# through a relocation (its PLT or GOT), which the dynamic linker binds to
# the program's definition.  A library linked with -Bsymbolic-functions, or
# calling through a local alias, binds its calls inside itself, and the
# program's fix then mends the app's own calls only.
# Usage: seam-link-check.sh [program [libpappl [libcups]]]; the libraries
# default to the ones the program loads (a program without libcups: PAPPL's
# alone).
set -euo pipefail
program=${1:-build/app/druv-printer-app}
[ -f "$program" ] || { echo "seam-link-check: no program $program" >&2; exit 1; }
loaded() { { ldd "$program" 2>/dev/null || true; } | awk -v lib="$1" '$1 ~ "^"lib"\\.so" && $3 ~ /^\// {print $3; exit}'; }
pappl=${2:-$(loaded libpappl)}
cups=${3:-$(loaded libcups)}
[ -f "$pappl" ] || { echo "seam-link-check: $program loads no libpappl (ldd)" >&2; exit 1; }

export LC_ALL=C
# Functions a file defines (of its dynamic symbol table with -D), without
# versions or the compiler's parts (.cold); the symbols its relocations bind
# through the PLT or GOT.  Each list sorted, one name a line.
defined() {
  { nm "$@" --defined-only 2>/dev/null || true; } |
    awk '$2 ~ /^[TtWwi]$/ {sub(/@.*/, "", $3); if ($3 !~ /\./) print $3}' | sort -u
}
bound() { readelf -rW "$1" | awk '$3 ~ /J(U)?MP_SLOT|GLOB_DAT/ {sub(/@.*/, "", $5); print $5}' | sort -u; }
both() { comm -12 "$1" "$2"; }
only() { comm -23 "$1" "$2"; }

program=$(realpath "$program")
pappl=$(realpath "$pappl")
[ -z "$cups" ] || cups=$(realpath "$cups")
lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT
cd "$lists"
defined -D "$program" >exported
defined "$program" >own  # its symbol table: empty when stripped
sort -u exported own >program
defined -D "$pappl" >pappl
if [ -n "$cups" ]; then defined -D "$cups"; fi >cups
bound "$pappl" >pappl-binds
if [ -n "$cups" ]; then bound "$cups"; fi | sort -u - pappl-binds >cups-or-pappl-binds
[ -s pappl ] || { echo "seam-link-check: no functions read from $pappl (nm -D)" >&2; exit 1; }

# The program's stand-ins: PAPPL's own functions, and libcups' (PAPPL calls
# those across libraries, always through a relocation; libcups' own calls
# between its functions are the ones to look at).
both program pappl >for-pappl
both program cups | only /dev/stdin pappl >for-cups
sort -u for-pappl for-cups >standins
found=0
while read -r name; do
  echo "$name: the program defines it, but $pappl does not export it: nothing of PAPPL's calls the program's, so its fix reaches nothing"
  found=1
done < <(grep -E '^_?pappl[A-Z]' program | only /dev/stdin pappl)
while read -r name; do
  echo "$name: the program defines it but does not export it (its dynamic symbol table lacks it): the library calls its own, and the app's fix is missed; link the program so that it exports it (-rdynamic, ENABLE_EXPORTS)"
  found=1
done < <(only standins exported)
while read -r name; do
  echo "$name: $pappl calls it without a relocation (linked with -Bsymbolic-functions, or through a local alias): its own calls bypass the program's stand-in, and the app's fix of it is missed"
  found=1
done < <(both for-pappl exported | only /dev/stdin pappl-binds)
while read -r name; do
  echo "$name: neither $cups nor $pappl calls it through a relocation (linked with -Bsymbolic-functions, or through a local alias): their calls bypass the program's stand-in, and the app's fix of it is missed"
  found=1
done < <(both for-cups exported | only /dev/stdin cups-or-pappl-binds)

count=$(wc -l <standins)
[ "$count" -gt 0 ] || { echo "seam-link-check: $program stands in for no function of $pappl${cups:+ or $cups}" >&2; exit 1; }
[ "$found" = 0 ] || { echo "seam-link-check: build against a PAPPL and libcups whose calls go through the dynamic linker" >&2; exit 1; }
echo "seam-link-check: $pappl${cups:+ and $cups} call all $count functions $program stands in for through the dynamic linker"
