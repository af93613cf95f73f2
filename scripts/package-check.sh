#!/usr/bin/env bash
# Builds the Debian packages from a fresh configuration and checks them the
# way a user meets them:
#   - lintian reports no errors; every manual page renders without a warning;
#   - printer-driver-druv installs with dpkg, "lpinfo -m" lists its four
#     models, a queue made with "lpadmin -m druv/..." on a private scheduler
#     prints the sample label through the installed filter, and the job reads
#     back clean with the installed druv-inspect;
#   - druv-printer-app (when built) installs with its service enabled and a
#     unit file that systemd-analyze accepts; a running server is stopped
#     by the removal;
#   - dpkg -r leaves none of the packages' files behind.
# It installs packages into the system, so it runs only as root and only when
# asked: in CI (CI=true) or with --yes, on a machine that can be thrown away.
# It removes and purges only what it installed itself: each package is noted
# in a ledger before dpkg installs it, and a package that a run cut short
# left behind is purged first; one installed by anyone else stops the check.
# BUILD_DIR names the build directory (default build-pkg/, made afresh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build-pkg}

die() {
  echo "package-check: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "dpkg -i needs root"
[ "${CI:-}" = true ] || [ "${1:-}" = --yes ] ||
  die "this installs and removes packages on this machine; run it with --yes to go on"
ledger_dir=/var/lib/druv-package-check
ledger=$ledger_dir/installed

# known PACKAGE: dpkg holds something of it (installed, half installed,
# its configuration files).
known() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || return 1
  [ -n "$status" ] && [ "$status" != not-installed ]
}

# ours PACKAGE: this check installed it, and has not purged it yet.
ours() { [ -f "$ledger" ] && grep -qxF "$1" "$ledger"; }

# note PACKAGE: written down before dpkg installs it, so that a run cut
# short in the middle still knows it for its own.
note() {
  mkdir -p "$ledger_dir"
  ours "$1" || echo "$1" >>"$ledger"
}

# purge PACKAGE: removed with its configuration, and struck off the ledger.
purge() {
  if known "$1"; then
    dpkg -P "$1" >/dev/null || return 1
  fi
  if [ -f "$ledger" ]; then
    grep -vxF "$1" "$ledger" >"$ledger.new" || true
    if [ -s "$ledger.new" ]; then mv "$ledger.new" "$ledger"; else rm -f "$ledger.new" "$ledger"; fi
  fi
}

# A known state: what an interrupted run left is purged; the packages of
# anyone else are not touched, and the check does not run over them.
for p in printer-driver-druv druv-printer-app; do
  if ours "$p"; then
    echo "package-check: purging $p, left by an earlier run"
    purge "$p" || die "dpkg -P $p failed"
  elif known "$p"; then
    die "$p is installed, not by this check; remove it first"
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/druv-package.XXXXXX")
# The scheduler runs the filters as its own user, who must reach them.
chmod 0755 "$work"
cups=$work/cups
server_pid=""
cleanup() {
  bash tests/e2e/private-cupsd.sh stop "$cups" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  # Purged, so that no enablement or mask of the service is left either;
  # only what this run installed.
  for p in druv-printer-app printer-driver-druv; do
    if ours "$p"; then
      purge "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# check_man PAGE: man renders it with no warning.
check_man() {
  local err
  err=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null) ||
    die "man -l $1 failed: $err"
  [ -z "$err" ] || die "man -l $1 warns: $err"
}

# removed PACKAGE LIST: every file dpkg listed for PACKAGE is gone.
removed() {
  local path left=0
  while IFS= read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then
      echo "package-check: $1 left $path behind" >&2
      left=1
    fi
  done <"$2"
  return "$left"
}

# stopped PID: the process has ended (a zombie counts: it is our child).
stopped() {
  local i
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# listening PID: the process has bound its druv-printer-app socket (its
# own, not that of another server of the same name).
listening() {
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  [ -n "$inodes" ] || return 1
  awk -v inodes="$inodes" 'BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) own[list[i]] = 1 }
    $8 ~ /druv-printer-app/ && ($7 in own) { found = 1 } END { exit !found }' /proc/net/unix
}

# The server as its unit starts it, until it listens on its socket.
start_app_server() {
  local unit=$1 command i
  read -r -a command <<<"$(sed -n 's/^ExecStart=[-@+!]*//p' "$unit" | head -1)"
  [ ${#command[@]} -gt 0 ] || die "$unit has no ExecStart"
  "${command[@]}" </dev/null >"$work/app-server.log" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 300; i++)); do
    listening "$server_pid" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/app-server.log" >&2
  die "${command[*]} does not listen"
}

check_app() {
  local unit err
  echo "== druv-printer-app"
  note druv-printer-app
  dpkg -i "$app_deb" || die "dpkg -i $(basename "$app_deb") failed"
  dpkg -L druv-printer-app >"$work/app.list"
  unit=$(grep '/systemd/system/druv-printer-app\.service$' "$work/app.list") ||
    die "druv-printer-app has no druv-printer-app.service"
  [ "$(systemctl is-enabled druv-printer-app.service 2>&1)" = enabled ] ||
    die "the service is not enabled: $(systemctl is-enabled druv-printer-app.service 2>&1)"
  err=$(systemd-analyze verify "$unit" 2>&1) || die "systemd-analyze verify $unit: $err"
  [ -z "$err" ] || echo "systemd-analyze verify: $err"
  for page in $(grep '/man/.*\.gz$' "$work/app.list"); do
    check_man "$page"
  done
  grep -q '/man/man8/druv-printer-app\.8\.gz$' "$work/app.list" || die "no druv-printer-app(8)"

  start_app_server "$unit"
  dpkg -r druv-printer-app >/dev/null || die "dpkg -r druv-printer-app failed"
  stopped "$server_pid" || die "removing druv-printer-app left its server running"
  server_pid=""
  removed druv-printer-app "$work/app.list" || die "files left behind"
  [ "$(systemctl is-enabled druv-printer-app.service 2>/dev/null)" != enabled ] ||
    die "the removed service is still enabled"
  purge druv-printer-app || die "dpkg -P druv-printer-app failed"
  [ -z "$(find /etc/systemd -name 'druv-printer-app*')" ] ||
    die "the purge left $(find /etc/systemd -name 'druv-printer-app*')"
  [ ! -e /var/lib/druv-printer-app ] || die "the purge left /var/lib/druv-printer-app"
  echo "druv-printer-app: installed, enabled, stopped and removed"
}

echo "== building the packages"
rm -rf "$build"
cmake -S . -B "$build" -DDRUV_TESTS=OFF -DDRUV_BENCH=OFF -DDRUV_WERROR=ON >"$work/configure.log" ||
  { cat "$work/configure.log"; die "configuration failed"; }
cmake --build "$build" -j "$(nproc)" --target package >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log"; die "the packages did not build"; }
driver_deb=$(ls "$build"/printer-driver-druv_*.deb)
app_deb=$(ls "$build"/druv-printer-app_*.deb 2>/dev/null || true)
for deb in $driver_deb $app_deb; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

echo "== lintian"
# Root is what CI runs as; lintian only advises against it.
lintian --fail-on error --allow-root "$driver_deb" $app_deb || die "lintian reports errors"

echo "== manual pages"
for page in man/*.[1-8]; do
  check_man "$page"
done

echo "== printer-driver-druv"
note printer-driver-druv
dpkg -i "$driver_deb" || die "dpkg -i $(basename "$driver_deb") failed"
dpkg -L printer-driver-druv >"$work/driver.list"
for page in $(grep '/man/.*\.gz$' "$work/driver.list"); do
  check_man "$page"
done
filter=$(grep '/filter/rastertodruv$' "$work/driver.list")

bash tests/e2e/private-cupsd.sh start "$cups" -
eval "$(bash tests/e2e/private-cupsd.sh env "$cups")"
[ "$(readlink -f "$cups/bin/filter/rastertodruv")" = "$filter" ] ||
  die "the scheduler would not run the installed filter $filter"
lpinfo -m >"$work/models"
for model in "druv/druv2203.ppd DRUV Generic 2in 203dpi" "druv/druv2300.ppd DRUV Generic 2in 300dpi" \
  "druv/druv4203.ppd DRUV Generic 4in 203dpi" "druv/druv4300.ppd DRUV Generic 4in 300dpi"; do
  grep -qF "$model" "$work/models" || die "lpinfo -m does not list $model"
done
lpadmin -p druv-package -E -v "capture:$cups/capture" -m druv/druv4203.ppd 2>&1 |
  { grep -v -e 'drivers are deprecated' -e '^$' >&2 || true; }
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$work/shipping-label.pdf" \
  samples/shipping-label.ps
request=$(lp -d druv-package -o PageSize=w288h432 -t "shipping label" "$work/shipping-label.pdf")
job=${request#request id is druv-package-}
job=${job%% *}
bash tests/e2e/private-cupsd.sh wait "$cups" "$job" 120
/usr/bin/druv-inspect "$cups/capture/job-$job.druv" >"$work/inspect.txt" ||
  { cat "$work/inspect.txt"; die "the printed job does not read back clean"; }
grep -q '^DRUV job: .* 1 label' "$work/inspect.txt" || { cat "$work/inspect.txt"; die "not one label"; }
head -1 "$work/inspect.txt"
bash tests/e2e/private-cupsd.sh stop "$cups"
unset CUPS_SERVER

dpkg -r printer-driver-druv >/dev/null || die "dpkg -r printer-driver-druv failed"
removed printer-driver-druv "$work/driver.list" || die "files left behind"
[ ! -e "$filter" ] && [ ! -e "$(dirname "$(grep '\.ppd$' "$work/driver.list" | head -1)")" ] ||
  die "the CUPS directories still hold the driver"
echo "printer-driver-druv: installed, printed, removed"

[ -z "$app_deb" ] || check_app
echo "package-check: passed"
