#!/usr/bin/env bash
# Two network namespaces joined by a veth pair, each with a D-Bus system
# bus and an avahi-daemon of its own, for the DNS-SD tests: nothing is
# multicast beyond the pair, and the system's own bus and daemon (if any)
# are never touched.  Needs root and iproute2.
#
#   mdns-pair.sh start DIR [--owner PID]
#       Makes the namespaces NAME-s (server, 10.214.N.1) and NAME-c (client,
#       10.214.N.2), starts a bus and a daemon in each and waits until both
#       daemons run.  With --owner, everything is removed as soon as process
#       PID is gone.  Prints the names to DIR/env for a shell:
#       SERVER_NS, CLIENT_NS, SERVER_ADDR, SERVER_BUS, CLIENT_BUS (the
#       DBUS_SYSTEM_BUS_ADDRESS of each side).
#   mdns-pair.sh stop DIR
#       Ends the daemons by their process ids and removes the namespaces.
set -euo pipefail

die() {
  echo "mdns-pair: $*" >&2
  exit 1
}

ip_program() {
  local path
  for path in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
    [ -x "$path" ] && {
      echo "$path"
      return
    }
  done
  echo ip
}
IP=$(ip_program)

write_bus_config() {
  local side=$1
  cat >"$side/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$side/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
}

write_avahi_config() {
  local side=$1 host=$2 interface=$3
  cat >"$side/avahi.conf" <<EOF
[server]
host-name=$host
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
EOF
}

# Starts one side's bus and daemon in its namespace.  The daemon keeps its
# pid file and socket in /run/avahi-daemon, which is the same folder for
# every namespace: it gets a private /run of its own.
start_side() {
  local dir=$1 ns=$2 name=$3 host=$4 interface=$5 side
  side=$dir/$name
  mkdir -p "$side"
  chmod 0755 "$side"
  write_bus_config "$side"
  write_avahi_config "$side" "$host" "$interface"
  "$IP" netns exec "$ns" dbus-daemon --config-file="$side/bus.conf" --nofork --nopidfile \
    </dev/null >>"$side/bus.log" 2>&1 &
  echo $! >>"$dir/pids"
  local i
  for ((i = 0; i < 100; i++)); do
    [ -S "$side/bus" ] && break
    sleep 0.05
  done
  [ -S "$side/bus" ] || die "the $name bus did not start: $(cat "$side/bus.log")"
  chmod 0666 "$side/bus"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$side/bus" "$IP" netns exec "$ns" \
    unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' \
    sh "$side/avahi.conf" </dev/null >>"$side/avahi.log" 2>&1 &
  echo $! >>"$dir/pids"
}

# Waits until the side's daemon has its host name, that is, runs.
wait_side() {
  local dir=$1 name=$2 i
  for ((i = 0; i < 200; i++)); do
    grep -q "Server startup complete" "$dir/$name/avahi.log" 2>/dev/null && return 0
    sleep 0.05
  done
  die "the $name avahi-daemon did not start: $(cat "$dir/$name/avahi.log")"
}

cmd_start() {
  [ $# -ge 1 ] || die "usage: start DIR [--owner PID]"
  local dir=$1 owner="" base n
  [ "${2:-}" = --owner ] && owner=${3:-}
  [ "$(id -u)" -eq 0 ] || die "needs root"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 0755 "$dir"
  n=$(($$ % 250 + 1))
  base=druvmd$$
  echo "$base" >"$dir/base"
  : >"$dir/pids"
  "$IP" netns add "$base-s"
  "$IP" netns add "$base-c"
  "$IP" link add "${base}a" type veth peer name "${base}b"
  "$IP" link set "${base}a" netns "$base-s"
  "$IP" link set "${base}b" netns "$base-c"
  "$IP" -n "$base-s" addr add "10.214.$n.1/30" dev "${base}a"
  "$IP" -n "$base-c" addr add "10.214.$n.2/30" dev "${base}b"
  local ns
  for ns in "$base-s" "$base-c"; do
    "$IP" -n "$ns" link set lo up
  done
  "$IP" -n "$base-s" link set "${base}a" up
  "$IP" -n "$base-c" link set "${base}b" up
  start_side "$dir" "$base-s" server "druvsrv$$" "${base}a"
  start_side "$dir" "$base-c" client "druvcli$$" "${base}b"
  wait_side "$dir" server
  wait_side "$dir" client
  cat >"$dir/env" <<EOF
SERVER_NS=$base-s
CLIENT_NS=$base-c
SERVER_ADDR=10.214.$n.1
SERVER_BUS=unix:path=$dir/server/bus
CLIENT_BUS=unix:path=$dir/client/bus
EOF
  if [ -n "$owner" ]; then
    (
      while kill -0 "$owner" 2>/dev/null && [ -f "$dir/base" ]; do
        sleep 1
      done
      [ -f "$dir/base" ] && "$0" stop "$dir"
    ) </dev/null >/dev/null 2>&1 &
  fi
}

cmd_stop() {
  [ $# -ge 1 ] || die "usage: stop DIR"
  local dir=$1 base pid
  [ -f "$dir/base" ] || return 0
  base=$(cat "$dir/base")
  if [ -f "$dir/pids" ]; then
    while read -r pid; do
      kill "$pid" 2>/dev/null || true
    done <"$dir/pids"
    local i
    while read -r pid; do
      for ((i = 0; i < 40; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    done <"$dir/pids"
  fi
  "$IP" netns del "$base-s" 2>/dev/null || true
  "$IP" netns del "$base-c" 2>/dev/null || true
  rm -f "$dir/base" "$dir/pids"
}

[ $# -ge 1 ] || die "usage: mdns-pair.sh start|stop DIR ..."
command=$1
shift
case $command in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  *) die "unknown command $command" ;;
esac
