#!/usr/bin/env bash
# Builds the Debian packages from a fresh configuration and checks them the
# way a user meets them:
#   - lintian reports no errors; every manual page renders without a warning;
#   - printer-driver-druv installs with dpkg, "lpinfo -m" lists its four
#     models, a queue made with "lpadmin -m druv/..." on a private scheduler
#     prints the sample label through the installed filter, and the job reads
#     back clean with the installed druv-inspect;
#   - druv-printer-app (when built) installs with its service enabled and a
#     unit file that systemd-analyze accepts and that says how it is
#     hardened; the service runs as its own system user (in "lp" and
#     "shadow", its folders its own), started by systemd or, where systemd
#     does not run, as the unit says by hand (setpriv); a user of the admin
#     group reaches it with the command line, adds a printer and prints the
#     sample label (read back clean), and logs in on the web pages, where a
#     wrong password does not; other users cannot reach its socket; the
#     removal stops it;
#   - dpkg -r leaves none of the packages' files behind, and dpkg -P no file
#     or folder of the app's at all (its system user stays, as Debian's
#     policy advises; the check deletes the accounts it made itself).
# It installs packages into the system, so it runs only as root and only when
# asked: in CI (CI=true) or with --yes, on a machine that can be thrown away.
# It removes and purges only what it installed itself: each package is noted
# in a ledger before dpkg installs it, and a package that a run cut short
# left behind is purged first; one installed by anyone else stops the check.
# BUILD_DIR names the build directory (default build-pkg/, made afresh), JOBS
# the build's parallel jobs (default: every core).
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
capture_pid=""
tool_leftovers=""
for made in /run/adduser /run/systemd; do
  [ -e "$made" ] || tool_leftovers="$tool_leftovers $made"
done
cleanup() {
  bash tests/e2e/private-cupsd.sh stop "$cups" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$capture_pid" ] || kill "$capture_pid" 2>/dev/null || true
  # Purged, so that no enablement or mask of the service is left either;
  # only what this run installed.
  for p in druv-printer-app printer-driver-druv; do
    if ours "$p"; then
      purge "$p" 2>/dev/null || true
    fi
  done
  stopped_service || true
  drop_accounts || true
  # What the tools left in /run where this run made it, and the ledger's
  # folder once empty.
  for made in $tool_leftovers; do
    rm -rf "$made"
  done
  rmdir "$ledger_dir" 2>/dev/null || true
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

# The service's user, the test's login and the groups: made by this run
# (the package's postinst, or the check itself) are noted, and deleted at
# the end, so that the machine is left as the run found it.  A package
# keeps its system user after a purge; a machine the check ran on need not.
service_user=druv-printer-app
admin_user=druv-package-login
note_account() { getent "$1" "$2" >/dev/null || note "account:$1:$2"; }
drop_accounts() {
  local kind name pid
  for kind in passwd:$admin_user passwd:$service_user group:$admin_user group:$service_user \
    group:lpadmin; do
    name=${kind#*:}
    ours "account:$kind" || continue
    if [ "${kind%%:*}" = passwd ]; then
      for pid in $(ps -u "$name" -o pid= 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
      userdel "$name" 2>/dev/null || true
    else
      groupdel "$name" 2>/dev/null || true
    fi
    purge "account:$kind"
  done
}

# What the file system holds, but for what changes by itself (logs, caches,
# dpkg's and apt's own records, temporary folders), the accounts' files and
# what the tools leave in /run whoever calls them (adduser's lock, the
# state of systemd's tools where systemd does not run).
file_list() {
  find /etc /usr /var /run /opt /srv \( -path /var/log -o -path /var/cache -o -path /var/lib/dpkg \
    -o -path /var/lib/apt -o -path /var/tmp -o -path "$ledger_dir" -o -path /run/user \
    -o -path /run/adduser -o -path /run/systemd \) -prune -o \
    ! -name passwd- ! -name group- ! -name shadow- ! -name gshadow- -print 2>/dev/null | sort
}

# unit_value KEY: the unit file's value of KEY (its last one), from the copy
# taken at the installation (the removal takes the unit itself).
unit_value() { sed -n "s/^$1=//p" "$work/unit" | tail -1; }

# root_commands KEY: the unit's KEY=+ commands run as root, as systemd runs
# them: a "/bin/sh -c '...'" as its script, "$$" as "$".
root_commands() {
  local line
  while IFS= read -r line; do
    line=${line//\$\$/\$}
    if [[ "$line" =~ ^/bin/sh\ -c\ \'(.*)\'$ ]]; then
      sh -c "${BASH_REMATCH[1]}" || return 1
    else
      sh -c "$line" || return 1
    fi
  done < <(sed -n "s/^$1=+//p" "$work/unit")
}

# The service started as systemd starts it: with systemd, by systemctl;
# without it (a container, CI), by hand as the unit says: its runtime folder,
# its "+" commands as root, ExecStart as its user with its environment.
start_service() {
  local mode command pre i
  if [ -d /run/systemd/system ]; then
    systemctl start druv-printer-app.service || die "systemctl start failed"
    server_pid=$(systemctl show -p MainPID --value druv-printer-app.service)
  else
    mode=$(unit_value RuntimeDirectoryMode)
    install -d -m "${mode:-0755}" -o "$service_user" -g "$service_user" "/run/$(unit_value RuntimeDirectory)"
    root_commands ExecStartPre || die "ExecStartPre failed"
    read -r -a command <<<"$(unit_value ExecStart)"
    # shellcheck disable=SC2046
    setpriv --reuid="$(unit_value User)" --regid="$(unit_value Group)" --init-groups \
      --no-new-privs --reset-env env $(unit_value Environment) "${command[@]}" \
      </dev/null >"$work/app-server.log" 2>&1 &
    server_pid=$!
  fi
  for ((i = 0; i < 300; i++)); do
    listening "$server_pid" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/app-server.log" >&2 2>/dev/null || true
  die "the service does not listen"
}

# After the server, what systemd does when the unit stops: its ExecStopPost
# and the runtime folder's removal.
stopped_service() {
  local dir
  [ ! -d /run/systemd/system ] && [ -f "$work/unit" ] || return 0
  root_commands ExecStopPost || true
  # Only a plain name under /run: never /run itself.
  dir=$(unit_value RuntimeDirectory)
  if [[ "$dir" =~ ^[a-z][a-z0-9-]*$ ]]; then
    rm -rf "/run/$dir"
  fi
}

# as_admin COMMAND...: run by a user of the admin group, as a user would.
as_admin() { runuser -u "$admin_user" -- env -u TMPDIR HOME=/ "$@"; }

check_service() {
  local user_line groups key expected owner capture_port web status_text
  echo "== the service"
  user_line=$(getent passwd "$service_user") || die "no user $service_user"
  [ "$(echo "$user_line" | cut -d: -f3)" -lt 1000 ] || die "$service_user is no system user: $user_line"
  groups=$(id -nG "$service_user")
  for key in lp shadow; do
    [[ " $groups " == *" $key "* ]] || die "$service_user is not in $key: $groups"
  done
  for key in User=$service_user ProtectSystem=strict PrivateTmp=yes NoNewPrivileges=yes \
    StateDirectory=druv-printer-app ReadWritePaths=/var/spool/druv-printer-app; do
    grep -qx "$key" "$unit" || die "$unit does not say $key"
  done
  for key in /var/lib/druv-printer-app /var/spool/druv-printer-app; do
    owner=$(stat -c '%U %a' "$key") || die "no $key"
    [ "$owner" = "$service_user 700" ] || die "$key is $owner"
  done

  # A login of the admin group, for the command line and the web pages.
  note_account passwd "$admin_user"
  note_account group "$admin_user"
  useradd --no-create-home --home-dir / --shell /usr/sbin/nologin -G lpadmin "$admin_user"
  admin_password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  echo "$admin_user:$admin_password" | chpasswd

  start_service
  [ "$(stat -c %U "/proc/$server_pid")" = "$service_user" ] ||
    die "the server runs as $(stat -c %U "/proc/$server_pid")"
  status_text=$(as_admin druv-printer-app status) || die "status as $admin_user: $status_text"
  web=$(echo "$status_text" | sed -n 's/^Web interface: //p')
  [ -n "$web" ] || die "status names no web address: $status_text"
  if runuser -u nobody -- test -x "/run/$(unit_value RuntimeDirectory)"; then
    die "a user outside the admin group reaches the service's socket"
  fi

  # It prints: a printer of the test's own that writes what it gets.
  python3 - "$work/printed.druv" >"$work/capture-port" <<'PY' &
import socket, sys
with socket.create_server(("127.0.0.1", 0)) as server:
    print(server.getsockname()[1], flush=True)
    server.settimeout(60)
    connection, _ = server.accept()
    with connection, open(sys.argv[1], "wb") as out:
        while data := connection.recv(65536):
            out.write(data)
PY
  capture_pid=$!
  for ((i = 0; i < 50; i++)); do
    [ -s "$work/capture-port" ] && break
    sleep 0.1
  done
  capture_port=$(cat "$work/capture-port")
  as_admin druv-printer-app add -d check -m druv_4inch-203dpi -v "socket://127.0.0.1:$capture_port" ||
    die "add as $admin_user failed"
  as_admin druv-printer-app submit -d check /usr/share/druv-printer-app/shipping-label.png ||
    die "submit as $admin_user failed"
  wait "$capture_pid" || die "the printer got no job"
  capture_pid=""
  expected=$(find "$build" -name druv-inspect -type f -perm -u+x | head -1)
  "$expected" "$work/printed.druv" >"$work/service-inspect.txt" ||
    { cat "$work/service-inspect.txt"; die "the service's job does not read back clean"; }
  grep -q '^DRUV job: .* 1 label' "$work/service-inspect.txt" || die "not one label"
  echo "service: $(head -1 "$work/service-inspect.txt")"

  # The web login: the admin group's member with the right password only.
  for key in "" "-u $admin_user:wrong" "-u $admin_user:$admin_password"; do
    # shellcheck disable=SC2086
    code=$(as_admin curl -s -o /dev/null -w '%{http_code}' $key "${web}config")
    case "$key" in
      *"$admin_password") expected=200 ;;
      *) expected=401 ;;
    esac
    [ "$code" = "$expected" ] || die "web login ${key%%:*}: $code, not $expected"
  done
  echo "service: runs as $service_user, prints, the admin group's command line and login work"
}

check_app() {
  local err
  echo "== druv-printer-app"
  file_list >"$work/files-before"
  note druv-printer-app
  note_account passwd "$service_user"
  note_account group "$service_user"
  note_account group lpadmin
  dpkg -i "$app_deb" || die "dpkg -i $(basename "$app_deb") failed"
  dpkg -L druv-printer-app >"$work/app.list"
  unit=$(grep '/systemd/system/druv-printer-app\.service$' "$work/app.list") ||
    die "druv-printer-app has no druv-printer-app.service"
  cp "$unit" "$work/unit"
  [ "$(systemctl is-enabled druv-printer-app.service 2>&1)" = enabled ] ||
    die "the service is not enabled: $(systemctl is-enabled druv-printer-app.service 2>&1)"
  err=$(systemd-analyze verify "$unit" 2>&1) || die "systemd-analyze verify $unit: $err"
  [ -z "$err" ] || echo "systemd-analyze verify: $err"
  for page in $(grep '/man/.*\.gz$' "$work/app.list"); do
    check_man "$page"
  done
  grep -q '/man/man8/druv-printer-app\.8\.gz$' "$work/app.list" || die "no druv-printer-app(8)"

  check_service
  dpkg -r druv-printer-app >/dev/null || die "dpkg -r druv-printer-app failed"
  stopped "$server_pid" || die "removing druv-printer-app left its server running"
  server_pid=""
  stopped_service
  removed druv-printer-app "$work/app.list" || die "files left behind"
  [ "$(systemctl is-enabled druv-printer-app.service 2>/dev/null)" != enabled ] ||
    die "the removed service is still enabled"
  purge druv-printer-app || die "dpkg -P druv-printer-app failed"
  getent passwd "$service_user" >/dev/null || die "the purge took the user $service_user"
  file_list >"$work/files-after"
  if ! err=$(comm -13 "$work/files-before" "$work/files-after") || [ -n "$err" ]; then
    die "the purge left behind: $err"
  fi
  echo "druv-printer-app: installed, enabled, printed, stopped, removed and purged without a trace"
}

echo "== building the packages"
rm -rf "$build"
cmake -S . -B "$build" -DDRUV_TESTS=OFF -DDRUV_BENCH=OFF -DDRUV_WERROR=ON >"$work/configure.log" ||
  { cat "$work/configure.log"; die "configuration failed"; }
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target package >"$work/build.log" 2>&1 ||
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
