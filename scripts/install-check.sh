#!/usr/bin/env bash
# Installs the project in the ways a user or packager does and checks that
# every file lands where the configure output said, and nowhere else:
#   1. default prefix, staged with DESTDIR (the filter and PPDs in
#      cups-config's directories);
#   2. the same build with "cmake --install --prefix DIR";
#   3. the prefix given at configure time (the same build directory
#      configured again, as a packager would);
#   4. DRUV_CUPS_SERVERBIN and DRUV_CUPS_DATADIR named outright.
# Nothing is written outside a temporary directory.  BUILD_DIR names the
# build directory (default build-install/, configured afresh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-install}
work=$(mktemp -d "${TMPDIR:-/tmp}/druv-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "install-check: $*" >&2
  failures=$((failures + 1))
}

# configure ARGS...: configures, and sets the directories it announced.
configure() {
  cmake -S . -B "$build" -DDRUV_TESTS=OFF -DDRUV_BENCH=OFF "$@" >"$work/configure.log"
  grep '^-- Install:' "$work/configure.log"
  announced() { sed -n "s|^-- Install: $1 *||p" "$work/configure.log"; }
  filter_dir=$(announced filter)
  ppd_dir=$(announced PPDs)
  bin_dir=$(announced programs)
  man_dir=$(announced manuals)
  doc_dir=$(announced documents)
  with_prefix=$(announced 'with --prefix DIR:')
}

# check ROOT PREFIX FILTER PPDS BIN MAN DOC: the driver's files are in those
# directories under ROOT, and every installed file lies in one of them or,
# for other components, under PREFIX.
check() {
  local root=$1 prefix=$2 filter=$3 ppds=$4 bin=$5 man=$6 doc=$7 file mode count listed
  local expected=("$filter/rastertodruv" "$bin/druv-inspect" "$bin/druv-settings"
    "$man/man8/rastertodruv.8.gz" "$man/man1/druv-inspect.1.gz" "$man/man1/druv-settings.1.gz"
    "$doc/copyright" "$doc/changelog.gz")
  for file in druv2203 druv2300 druv4203 druv4300; do
    expected+=("$ppds/$file.ppd")
  done
  for file in "${expected[@]}"; do
    [ -f "$root$file" ] || fail "$file is not installed (under ${root:-/})"
  done
  mode=$(stat -c %a "$root$filter/rastertodruv" 2>/dev/null || echo none)
  [ "$mode" = 755 ] || fail "the filter has mode $mode, CUPS runs only 0755"
  # The manifest names the files without DESTDIR, and has no line feed
  # after its last line.
  listed=$(grep -c '' "$build/install_manifest.txt")
  while IFS= read -r file || [ -n "$file" ]; do
    case $file in
      "$filter"/* | "$ppds"/* | "$bin"/* | "$man"/* | "$doc"/*) ;;
      "$prefix"/*) ;;
      *) fail "$file is outside the announced directories" ;;
    esac
  done <"$build/install_manifest.txt"
  [ "$listed" -ge "${#expected[@]}" ] || fail "the manifest lists only $listed files"
  if [ -n "$root" ]; then
    count=$(find "$root" -type f | wc -l)
    [ "$count" -eq "$listed" ] || fail "$count files under $root, but the manifest lists $listed"
  fi
}

# check_prefixed DIR: the --prefix layout that the configure output gave.
check_prefixed() {
  local dir=$1 dirs
  IFS=, read -r -a dirs <<<"${with_prefix//DIR/$dir}"
  dirs=("${dirs[@]# }")
  [ ${#dirs[@]} -eq 5 ] || { fail "cannot read the --prefix layout: $with_prefix"; return; }
  check "" "$dir" "${dirs[@]}"
}

echo "== default prefix, DESTDIR"
rm -rf "$build"
configure
cmake --build "$build" -j "$(nproc)" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
case $filter_dir in
  /usr/local/*) fail "the filter goes to $filter_dir, not to cups-config's directory" ;;
esac
DESTDIR="$work/stage1" cmake --install "$build" >/dev/null
check "$work/stage1" "$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")" \
  "$filter_dir" "$ppd_dir" "$bin_dir" "$man_dir" "$doc_dir"

echo "== the same build, cmake --install --prefix"
cmake --install "$build" --prefix "$work/prefix2" >/dev/null
check_prefixed "$work/prefix2"

echo "== prefix given when configuring"
configure -DCMAKE_INSTALL_PREFIX="$work/prefix3"
[ "$filter_dir" = "$work/prefix3/lib/cups/filter" ] || fail "an explicit prefix gives $filter_dir"
cmake --build "$build" -j "$(nproc)" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
DESTDIR="$work/stage3" cmake --install "$build" >/dev/null
check "$work/stage3" "$work/prefix3" "$filter_dir" "$ppd_dir" "$bin_dir" "$man_dir" "$doc_dir"

echo "== CUPS directories named outright"
configure -DDRUV_CUPS_SERVERBIN="$work/cups/lib" -DDRUV_CUPS_DATADIR="$work/cups/share/"
[ "$ppd_dir" = "$work/cups/share/model/druv" ] || fail "DRUV_CUPS_DATADIR gives $ppd_dir"
cmake --build "$build" -j "$(nproc)" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
cmake --install "$build" >/dev/null
check "" "$work/prefix3" "$filter_dir" "$ppd_dir" "$bin_dir" "$man_dir" "$doc_dir"

if [ "$failures" -ne 0 ]; then
  echo "install-check: $failures problems" >&2
  exit 1
fi
echo "install-check: every file where the configure output said"
