#!/usr/bin/env bash
# Sorv on emulated real paths, beside kernel TCP (bbr, cubic), ENet and UDT, in one run.
#
# Each profile is a round trip, a bottleneck rate (a drop-tail buffer of one bandwidth-delay
# product in front of it, each direction) and a random loss share (each direction), set up by
# ../shared/pathemu/pathemu.sh in a network namespace of its own on one port. Sorv runs as
# `sorvperf --server --one-off` and `sorvperf --client 127.0.0.1` on that port, once in each
# congestion mode with the default send-buffer limit; the peers are built from ../shared/peers.
# MB/s = 10^6 payload bytes per second at the receiver (Sorv: acknowledged to the sender) over
# the whole run; "after 2 s" leaves out the first two seconds of Sorv's interval lines; srtt is
# the sender's smoothed round trip at the end and the median of its interval lines after 2 s;
# resent is data packets sent again as a share of those sent; create is the client's Sorv_Create
# of the control channel with the server already waiting. A mode may carry a send-buffer limit
# (MODES="design/0" runs `--congestion design --send-buffer 0`); BOTH=1 runs each mode a second
# time with both sides sending at once (`--both`), for a table of each direction against the
# one-way figure. The profile `lo` is the namespace's loopback with no emulation at all. One line
# per run goes to OUT.raw (and stderr), the tables of medians to OUT; matrix_table.py merges the
# raw lines of several runs (e.g. one profile each) into one table.
#
#   usage (as root, from the project root): bench/paths/run-matrix.sh BUILD_DIR [OUT.md]
#   env: PROFILES ("RTTms:MBIT:LOSS% ..." or lo), SECS (10), RUNS (1), PORT (19100), NS (sorvpath),
#        PEERS ("bbr cubic enet udt"; "" for Sorv alone), MODES ("design model", each MODE[/BYTES]),
#        BOTH (0), SORV_ARGS (extra sorvperf client options), SHARED (../shared beside the
#        project root), SORV_UDP_KEY (the session key; a fresh one when unset), INSECURE (0; 1
#        opens the sessions unprotected)
#   needs: pathemu's (iptables, nftables, libnetfilter-queue-dev, libmnl-dev, iproute2, ethtool),
#          g++, python3, libenet-dev, libudt-dev
set -u
[ "$(id -u)" = 0 ] || { echo "run-matrix.sh: needs root (a network namespace, nftables)" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SHARED=${SHARED:-$root/../shared}
B=${1:?usage: run-matrix.sh BUILD_DIR [OUT.md]}; OUT=${2:-${TMPDIR:-/tmp}/sorv-paths.md}
SP=$B/tools/sorvperf
[ -x "$SP" ] || { echo "no tools/sorvperf under $B" >&2; exit 2; }
PROFILES=${PROFILES:-"10:100:0 10:100:1 10:100:3 50:100:0 50:100:1 50:100:3 200:100:0 200:100:1 200:100:3 50:1000:0 50:1000:1"}
SECS=${SECS:-10}; RUNS=${RUNS:-1}; PORT=${PORT:-19100}; NS=${NS:-sorvpath}
PEERS=${PEERS-"bbr cubic enet udt"}; MODES=${MODES:-"design model"}; BOTH=${BOTH:-0}
PE="$SHARED/pathemu/pathemu.sh"; PD="$SHARED/peers"
down() { "$PE" down "$NS" >/dev/null 2>&1; ip netns del "$NS" 2>/dev/null; }
P=$(mktemp -d); trap 'down; rm -rf "$P"' EXIT
CXX="g++ -O2 -std=c++17 -Wall -I$PD"
$CXX -o "$P/tcp_bench" "$PD/tcp_bench.cpp" && $CXX -o "$P/enet_bench" "$PD/enet_bench.cpp" -lenet \
  && $CXX -o "$P/udt_bench" "$PD/udt_bench.cpp" -ludt -lpthread \
  || { echo "run-matrix.sh: a peer driver does not build (apt-get install -y libenet-dev libudt-dev)" >&2; exit 2; }
source "$root/bench/paths/sorv_run.sh"
export BENCH_DEADLINE=$SECS

up() {  # rtt_ms mbit loss, or lo
  down
  if [ "$1" = lo ]; then
    ip netns add "$NS" && ns ip link set lo up || return 1
  else
    "$PE" up "$NS" --delay-ms "$(python3 -c "print($1 / 2)")" --rate "$2" --loss "$3" --ports "$PORT" >/dev/null || return 1
  fi
  ns sysctl -qw net.ipv4.tcp_wmem="4096 16384 67108864" net.ipv4.tcp_rmem="4096 131072 67108864"
}

# A mode's scenario name and its sorvperf options: design, design/0 -> sorv_design_sb0.
mode_scen() { local m=${1%%/*}; [ "$m" = "$1" ] && echo "sorv_$m" || echo "sorv_${m}_sb${1#*/}"; }
mode_args() { local m=${1%%/*}; echo "--congestion $m"; [ "$m" = "$1" ] || echo "--send-buffer ${1#*/}"; }
peer_run() {  # peer
  local big=100000000000
  case $1 in
    bbr|cubic) ns timeout $((SECS + 20)) "$P/tcp_bench" bulk $big "$PORT" "$1" ;;
    enet) ns timeout $((SECS + 20)) "$P/enet_bench" bulk $big "$PORT" ;;
    udt) ns timeout $((SECS + 20)) "$P/udt_bench" bulk $big "$PORT" ;;
  esac 2>/dev/null | tail -n 1 | grep -o 'MBps=[0-9.]*' || echo MBps=0
}
line() { echo "profile=$1 scen=$2 run=$3 load=$(cut -d' ' -f1 /proc/loadavg) $4" | tee -a "$OUT.raw" >&2; }

: > "$OUT.raw"
for prof in $PROFILES; do
  IFS=: read -r rtt mbit loss <<<"$prof"
  up "$rtt" "$mbit" "$loss" || { echo "run-matrix.sh: pathemu up failed for $prof" >&2; continue; }
  for i in $(seq 1 "$RUNS"); do
    for m in $MODES; do
      line "$prof" "$(mode_scen "$m")" "$i" "$(sorv_run_on "$PORT" $(mode_args "$m"))"
      [ "$BOTH" = 1 ] && line "$prof" "$(mode_scen "$m")_both" "$i" "$(sorv_run_on "$PORT" $(mode_args "$m") --both)"
    done
    for p in $PEERS; do line "$prof" "$p" "$i" "$(peer_run "$p")"; done
  done
  down
done
python3 "$root/bench/paths/matrix_table.py" "$OUT.raw" | tee "$OUT"
