#!/usr/bin/env bash
# A private CUPS scheduler for the end-to-end tests and the sample job.  It
# never touches the system's scheduler: every file it uses lives in DIR, and
# clients reach it only through CUPS_SERVER=DIR/run/cups.sock.
#
# Its policy allows everything, so its socket is open only to the caller and
# to the user the filters run as (DIR/run is closed to everyone else), and
# its capture backend runs as that user too, writing nowhere but
# DIR/capture.  There is no file: device ("FileDevice" stays off): it would
# let a queue overwrite any existing file as root.
#
#   private-cupsd.sh start DIR FILTER [--owner PID] [--models MODELDIR]
#       Lays out DIR (created if missing), copies FILTER into the scheduler's
#       own filter directory (FILTER "-": the system's installed one is run),
#       starts cupsd in the background and waits until it answers.  With
#       --owner, a watchdog stops the scheduler as soon as
#       process PID is gone, so a test run that is killed leaves nothing
#       behind.  With --models, the scheduler's model directory holds
#       MODELDIR under its own name beside the system's models, as an
#       installed copy would stand in the system's model directory.
#   private-cupsd.sh queue DIR NAME PPD [lpadmin options...]
#       Adds an enabled queue from PPD whose device writes every job to
#       DIR/capture/job-ID.druv (the capture backend of this directory).
#   private-cupsd.sh wait DIR JOB-ID [SECONDS]
#       Waits until the job has ended (60 seconds at most); succeeds only
#       when it completed, and shows the job's log lines otherwise.
#   private-cupsd.sh stop DIR
#       Stops the scheduler started in DIR by its process id.
#   private-cupsd.sh env DIR
#       Prints the CUPS_SERVER setting for a shell: eval "$(... env DIR)".
#
# Layout of DIR: root/ (ServerRoot, configuration and PPDs), state/, cache/,
# spool/ (RequestRoot) with spool/tmp (TempDir, the filters' TMPDIR), log/,
# bin/ (ServerBin), sbin/cupsd, capture/ (job output), run/cups.sock,
# cupsd.pid.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() {
  echo "private-cupsd: $*" >&2
  exit 1
}

abs_dir() {
  mkdir -p -- "$1"
  (cd -- "$1" && pwd)
}

# The group of the user that runs filters and backends: as root the
# scheduler runs them as lp; otherwise everything runs as the caller.
run_group() {
  if [ "$(id -u)" -eq 0 ]; then
    id -gn lp 2>/dev/null || die "the scheduler runs filters as user lp, which does not exist"
  else
    id -gn
  fi
}

# The scheduler's process id, when the pid file names a live cupsd of DIR.
# Checking the command line guards against a recycled pid.
running_pid() {
  local dir=$1 pid
  [ -f "$dir/cupsd.pid" ] || return 1
  pid=$(cat "$dir/cupsd.pid")
  case $pid in '' | *[!0-9]*) return 1 ;; esac
  kill -0 "$pid" 2>/dev/null || return 1
  if [ -r "/proc/$pid/cmdline" ]; then
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$dir/root/cupsd.conf" || return 1
  fi
  echo "$pid"
}

# ServerBin of our own: everything links to the system's, except that the
# filter and backend directories are real directories so that our filter and
# backend can sit beside the system's.  When it runs as root, cupsd refuses
# programs that are not root-owned or are writable by group or others, so
# ours are copied, not linked.
make_serverbin() {
  local bin=$1 filter=$2 sys entry name
  sys=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)
  [ -d "$sys" ] || die "no CUPS server directory at $sys"
  mkdir -p "$bin/filter" "$bin/backend"
  for entry in "$sys"/*; do
    name=$(basename "$entry")
    case $name in
      filter | backend) ;;
      *) ln -sfn "$entry" "$bin/$name" ;;
    esac
  done
  for entry in "$sys"/filter/* "$sys"/backend/*; do
    [ -e "$entry" ] || continue
    name=${entry#"$sys"/}
    ln -sfn "$entry" "$bin/$name"
  done
  rm -f "$bin/backend/capture"
  if [ "$filter" = - ]; then
    [ -e "$bin/filter/rastertodruv" ] || die "no rastertodruv in $sys/filter"
  else
    rm -f "$bin/filter/rastertodruv"
    cp "$filter" "$bin/filter/rastertodruv"
    chmod 0755 "$bin/filter/rastertodruv"
  fi
  # Mode 0755 (not 0700) makes the scheduler run the backend as the filters'
  # user rather than as root.
  cp "$here/capture-backend.sh" "$bin/backend/capture"
  chmod 0755 "$bin/backend/capture"
  chmod 0755 "$bin" "$bin/filter" "$bin/backend"
}

# DataDir of our own, for --models: the system's, with one more entry in
# model/.
make_datadir() {
  local data=$1 models=$2 sys entry
  sys=$(cups-config --datadir 2>/dev/null || echo /usr/share/cups)
  mkdir -p "$data/model"
  for entry in "$sys"/*; do
    [ "$(basename "$entry")" = model ] || ln -sfn "$entry" "$data/$(basename "$entry")"
  done
  for entry in "$sys"/model/*; do
    if [ -e "$entry" ]; then
      ln -sfn "$entry" "$data/model/$(basename "$entry")"
    fi
  done
  ln -sfn "$models" "$data/model/$(basename "$models")"
}

write_config() {
  local dir=$1 datadir=$2 user_lines
  if [ "$(id -u)" -eq 0 ]; then
    user_lines="User lp
Group $(run_group)"
  else
    user_lines="User $(id -un)
Group $(id -gn)"
  fi
  cat >"$dir/root/cups-files.conf" <<EOF
ServerRoot $dir/root
StateDir $dir/state
CacheDir $dir/cache
RequestRoot $dir/spool
TempDir $dir/spool/tmp
ServerBin $dir/bin
ServerKeychain $dir/root/ssl
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
Printcap $dir/state/printcap
CreateSelfSignedCerts no
${datadir:+DataDir $datadir}
$user_lines
EOF
  cat >"$dir/root/cupsd.conf" <<EOF
LogLevel debug
MaxLogSize 0
Listen $dir/run/cups.sock
Browsing Off
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
ErrorPolicy abort-job
JobKillDelay 5
PreserveJobHistory Yes
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
EOF
}

cmd_start() {
  [ $# -ge 2 ] || die "usage: start DIR FILTER [--owner PID] [--models MODELDIR]"
  local dir filter owner="" models="" datadir="" group pid i
  dir=$(abs_dir "$1")
  filter=$2
  shift 2
  while [ $# -gt 0 ]; do
    case $1 in
      --owner)
        owner=${2:-}
        case $owner in '' | *[!0-9]*) die "--owner needs a process id" ;; esac
        ;;
      --models)
        [ -d "${2:-}" ] || die "--models needs a directory"
        models=$(cd -- "$2" && pwd)
        ;;
      *) die "unknown option $1" ;;
    esac
    shift 2
  done
  [ "$filter" = - ] || [ -f "$filter" ] || die "no filter at $filter"
  command -v cupsd >/dev/null || die "cupsd is not installed"
  running_pid "$dir" >/dev/null && die "a scheduler already runs in $dir"

  # The filters run as another user and must reach their programs and
  # TMPDIR; the scheduler itself tightens what it needs.
  chmod 0755 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    local up=$dir
    while up=$(dirname "$up") && [ "$up" != / ]; do
      [ -n "$(find "$up" -maxdepth 0 -perm -o+x)" ] ||
        die "$up is closed to other users, so the filters (run as lp) cannot reach $dir"
    done
  fi
  mkdir -p "$dir/root/ppd" "$dir/root/ssl" "$dir/state" "$dir/cache" \
    "$dir/spool/tmp" "$dir/log" "$dir/capture" "$dir/run" "$dir/sbin"
  group=$(run_group)
  chgrp "$group" "$dir/run" "$dir/capture"
  chmod 0750 "$dir/run"
  chmod 0770 "$dir/capture"
  make_serverbin "$dir/bin" "$filter"
  # AppArmor ties its scheduler profile to the path /usr/sbin/cupsd, and
  # that profile runs no filter or backend out of DIR; a copy of the
  # program runs unconfined, as any test program does.
  cp "$(command -v cupsd)" "$dir/sbin/cupsd"
  if [ -n "$models" ]; then
    datadir=$dir/data
    make_datadir "$datadir" "$models"
  fi
  write_config "$dir" "$datadir"

  "$dir/sbin/cupsd" -f -c "$dir/root/cupsd.conf" -s "$dir/root/cups-files.conf" \
    </dev/null >>"$dir/log/cupsd.out" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/cupsd.pid"

  # Up to a minute for the socket to answer: a loaded machine running many
  # tests at once can be slow to start a scheduler.
  for ((i = 0; i < 1200; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
      rm -f "$dir/cupsd.pid"
      die "cupsd exited during start-up"
    fi
    if [ -S "$dir/run/cups.sock" ] && CUPS_SERVER="$dir/run/cups.sock" lpstat -r >/dev/null 2>&1; then
      break
    fi
    sleep 0.05
  done
  CUPS_SERVER="$dir/run/cups.sock" lpstat -r >/dev/null 2>&1 || {
    kill "$pid" 2>/dev/null || true
    die "cupsd does not answer on $dir/run/cups.sock"
  }

  if [ -n "$owner" ]; then
    # Detached from our standard streams, so that a caller reading them sees
    # their end as soon as this script is done.
    (
      while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do
        sleep 1
      done
      kill "$pid" 2>/dev/null || true
    ) </dev/null >/dev/null 2>&1 &
  fi
}

cmd_queue() {
  [ $# -ge 3 ] || die "usage: queue DIR NAME PPD [lpadmin options...]"
  local dir=$1 name=$2 ppd=$3
  shift 3
  dir=$(cd -- "$dir" && pwd)
  running_pid "$dir" >/dev/null || die "no scheduler runs in $dir"
  # lpadmin warns on every PPD that drivers are deprecated; only its other
  # messages are of interest.
  if ! out=$(CUPS_SERVER="$dir/run/cups.sock" lpadmin -p "$name" -E -v "capture:$dir/capture" \
    -P "$ppd" -o printer-error-policy=abort-job "$@" 2>&1); then
    echo "$out" >&2
    die "lpadmin failed for queue $name"
  fi
  printf '%s\n' "$out" | grep -v -e 'drivers are deprecated' -e '^$' >&2 || true
}

cmd_wait() {
  [ $# -ge 2 ] || die "usage: wait DIR JOB-ID [SECONDS]"
  local dir job=$2 seconds=${3:-60} i
  dir=$(cd -- "$1" && pwd)
  case $job in '' | *[!0-9]*) die "bad job id $job" ;; esac
  case $seconds in '' | *[!0-9]*) die "bad time $seconds" ;; esac
  for ((i = 0; i < seconds * 10; i++)); do
    # The log line comes with the job's end; look again once lpstat has
    # the job among the ended ones.
    if CUPS_SERVER="$dir/run/cups.sock" lpstat -W completed -o 2>/dev/null | grep -q -- "-$job "; then
      grep -qF "[Job $job] Job completed." "$dir/log/error_log" && return 0
      break
    fi
    sleep 0.1
  done
  grep -F "[Job $job]" "$dir/log/error_log" | grep -v -e 'envp\[' -e 'argv\[' | tail -40 >&2 || true
  die "job $job did not complete"
}

cmd_stop() {
  [ $# -ge 1 ] || die "usage: stop DIR"
  local dir pid i
  dir=$(cd -- "$1" 2>/dev/null && pwd) || return 0
  pid=$(running_pid "$dir") || {
    rm -f "$dir/cupsd.pid"
    return 0
  }
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/cupsd.pid"
}

cmd_env() {
  [ $# -ge 1 ] || die "usage: env DIR"
  local dir
  dir=$(cd -- "$1" && pwd)
  printf 'export CUPS_SERVER=%q\n' "$dir/run/cups.sock"
}

[ $# -ge 1 ] || die "usage: private-cupsd.sh start|queue|wait|stop|env DIR ..."
command=$1
shift
case $command in
  start) cmd_start "$@" ;;
  queue) cmd_queue "$@" ;;
  wait) cmd_wait "$@" ;;
  stop) cmd_stop "$@" ;;
  env) cmd_env "$@" ;;
  *) die "unknown command $command" ;;
esac
