#!/bin/sh
# Two simulated machines joined by a lossy, slow link, for the fax service's
# SIP tests: network namespaces <name>-a and <name>-b, each with a tap
# "lossy0" on a VDE hub of its own (vde_switch), and a wirefilter between
# the two hubs that drops and delays the frames of both directions.
#
#   lossy_link.sh up NAME SUBNET LOSS DELAY JITTER OWNER_PID [reorder]
#   lossy_link.sh capture NAME
#   lossy_link.sh down NAME
#
# NAME: a short name of the case (letters, digits, '-'); the namespaces are
# tormalin-lossy-NAME-a and -b, the folder /tmp/tormalin-lossy-NAME.
# SUBNET: the first three octets of a private /24 (say 10.231.77): machine
# a is .1, machine b is .2, and nothing else is addressed. LOSS: percent of
# the frames dropped in each direction (0 for none); DELAY and JITTER:
# one-way delay in ms and its uniform variation (each packet's delay is
# DELAY-JITTER..DELAY+JITTER); the frames keep their order (a frame
# waits for the one before it) unless "reorder" is given, which lets a
# frame overtake one that drew a longer delay. OWNER_PID: the test process; a watchdog
# takes everything down once it is gone (a test killed before its own
# teardown), and in any case after 900 s.
#
# "capture" starts tshark on the tap of each machine, into a.pcap and
# b.pcap in the folder (what a machine sent and what reached it); "down"
# ends it with everything else running in the namespaces. With
# TORMALIN_KEEP_TEST_FOLDERS set, "down" keeps the folder as
# /tmp/tormalin-lossy-NAME.kept (the services' logs and spools, the
# captures) instead of removing it.
#
# "up" first takes down what an earlier run of NAME left behind, and on
# any failure takes down what it made. Its last line is the folder, where
# the test keeps its own files too (they go with "down").
set -eu

usage() {
  echo "usage: $0 up NAME SUBNET LOSS DELAY JITTER OWNER_PID [reorder] | capture NAME | down NAME" >&2
  exit 2
}

check_name() {
  case "$1" in
    '' | *[!a-z0-9-]*) echo "$0: bad name '$1'" >&2; exit 2 ;;
  esac
  [ ${#1} -le 24 ] || { echo "$0: name '$1' is longer than 24" >&2; exit 2; }
}

# Kills the process whose id is in FILE when it still runs PROGRAM.
kill_from_pidfile() {
  file=$1 program=$2
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  case "$pid" in '' | *[!0-9]*) return 0 ;; esac
  if [ "$(cat /proc/"$pid"/comm 2>/dev/null || true)" = "$program" ]; then
    kill "$pid" 2>/dev/null || true
  fi
}

down() {
  name=$1
  dir=/tmp/tormalin-lossy-$name
  for side in a b; do
    ns=tormalin-lossy-$name-$side
    if [ -e "/run/netns/$ns" ]; then
      # Whatever still runs in our namespace: a capture, a service of a
      # killed test. A capture is asked first, so that it writes its end.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
      i=0
      while [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && [ $i -lt 40 ]; do i=$((i + 1)); sleep 0.05; done
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    fi
  done
  kill_from_pidfile "$dir/wirefilter.pid" wirefilter
  kill_from_pidfile "$dir/switch-a.pid" vde_switch
  kill_from_pidfile "$dir/switch-b.pid" vde_switch
  for side in a b; do
    ns=tormalin-lossy-$name-$side
    if [ -e "/run/netns/$ns" ]; then
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  # The watchdog last: "down" may be the watchdog itself.
  if [ "${TORMALIN_LOSSY_WATCHDOG:-}" != "$name" ]; then
    kill_from_pidfile "$dir/watchdog.pid" sh
  fi
  if [ -n "${TORMALIN_KEEP_TEST_FOLDERS:-}" ] && [ -d "$dir" ]; then
    rm -rf "$dir.kept"
    mv "$dir" "$dir.kept"
  fi
  rm -rf "$dir"
}

# Waits (at most 5 s) until the tap exists in namespace $1.
wait_for_tap() {
  i=0
  while ! ip -n "$1" link show lossy0 >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -le 100 ] || { echo "$0: no tap in $1 after 5 s" >&2; return 1; }
    sleep 0.05
  done
}

up() {
  [ $# -eq 6 ] || [ $# -eq 7 ] || usage
  name=$1 subnet=$2 loss=$3 delay=$4 jitter=$5 owner=$6 order=${7:-}
  case "$order" in '' | reorder) ;; *) usage ;; esac
  check_name "$name"
  case "$subnet" in
    10.*.*) ;;
    *) echo "$0: subnet '$subnet' is not 10.X.Y" >&2; exit 2 ;;
  esac
  case "$owner" in '' | *[!0-9]*) usage ;; esac
  down "$name"
  dir=/tmp/tormalin-lossy-$name
  mkdir -p "$dir"
  trap 'down "$name"' EXIT
  for side in a b; do
    ns=tormalin-lossy-$name-$side
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # The hub makes the tap "lossy0" in its own namespace.
    ip netns exec "$ns" vde_switch --daemon --hub --tap lossy0 --sock "$dir/switch-$side" \
      --pidfile "$dir/switch-$side.pid" </dev/null >"$dir/switch-$side.log" 2>&1
    wait_for_tap "$ns"
  done
  ip -n "tormalin-lossy-$name-a" link set lossy0 address 02:54:4c:00:00:01
  ip -n "tormalin-lossy-$name-b" link set lossy0 address 02:54:4c:00:00:02
  for side in a b; do
    ns=tormalin-lossy-$name-$side
    if [ $side = a ]; then host=1 other=2; else host=2 other=1; fi
    ip -n "$ns" addr add "$subnet.$host/24" dev lossy0
    ip -n "$ns" link set lossy0 up
    # No ARP across the lossy link: a lost request would cost a second.
    ip -n "$ns" neigh replace "$subnet.$other" lladdr "02:54:4c:00:00:0$other" dev lossy0 nud permanent
  done
  filter=""
  [ "$loss" = 0 ] || filter="$filter -l $loss"
  if [ "$delay" != 0 ] || [ "$jitter" != 0 ]; then filter="$filter -d $delay+${jitter}U"; fi
  [ -z "$order" ] || filter="$filter --nofifo"
  # shellcheck disable=SC2086
  wirefilter --daemon --pidfile "$dir/wirefilter.pid" -v "$dir/switch-a:$dir/switch-b" $filter \
    </dev/null >"$dir/wirefilter.log" 2>&1
  # The watchdog: 900 s at most, a check a second.
  TORMALIN_LOSSY_WATCHDOG=$name setsid sh -c '
    echo $$ > "$1/watchdog.pid"
    i=0
    while [ $i -lt 900 ] && kill -0 "$2" 2>/dev/null; do i=$((i + 1)); sleep 1; done
    exec "$3" down "$4"' watchdog "$dir" "$owner" "$(readlink -f "$0")" "$name" \
    </dev/null >/dev/null 2>&1 &
  trap - EXIT
  echo "$dir"
}

capture() {
  name=$1
  dir=/tmp/tormalin-lossy-$name
  for side in a b; do
    ns=tormalin-lossy-$name-$side
    ip netns exec "$ns" tshark -q -i lossy0 -w "$dir/$side.pcap" </dev/null >"$dir/tshark-$side.log" 2>&1 &
  done
  # Until both listen (at most 10 s).
  i=0
  while [ "$(grep -l Capturing "$dir"/tshark-a.log "$dir"/tshark-b.log 2>/dev/null | wc -l)" -lt 2 ]; do
    i=$((i + 1))
    [ $i -le 200 ] || { echo "$0: tshark did not start" >&2; return 1; }
    sleep 0.05
  done
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  up) up "$@" ;;
  down) [ $# -eq 1 ] || usage; check_name "$1"; down "$1" ;;
  capture) [ $# -eq 1 ] || usage; check_name "$1"; capture "$1" ;;
  *) usage ;;
esac
