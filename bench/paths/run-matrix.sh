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
# the sender's smoothed round trip at the end and the median of its interval lines after 2 s; resent is data packets sent again as a share of
# those sent; create is the client's Sorv_Create of the control channel with the server already
# waiting. One line per run goes to OUT.raw (and stderr), the table of medians to OUT.
#
#   usage (as root, from the project root): bench/paths/run-matrix.sh BUILD_DIR [OUT.md]
#   env: PROFILES ("RTTms:MBIT:LOSS% ..."), SECS (10), RUNS (1), PORT (19100), NS (sorvpath),
#        PEERS ("bbr cubic enet udt"; "" for Sorv alone), MODES ("design model"),
#        SORV_ARGS (extra sorvperf client options), SHARED (../shared beside the project root)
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
PEERS=${PEERS-"bbr cubic enet udt"}; MODES=${MODES:-"design model"}
PE="$SHARED/pathemu/pathemu.sh"; PD="$SHARED/peers"
P=$(mktemp -d); trap '"$PE" down $NS >/dev/null 2>&1; rm -rf "$P"' EXIT
CXX="g++ -O2 -std=c++17 -Wall -I$PD"
$CXX -o "$P/tcp_bench" "$PD/tcp_bench.cpp" && $CXX -o "$P/enet_bench" "$PD/enet_bench.cpp" -lenet \
  && $CXX -o "$P/udt_bench" "$PD/udt_bench.cpp" -ludt -lpthread \
  || { echo "run-matrix.sh: a peer driver does not build (apt-get install -y libenet-dev libudt-dev)" >&2; exit 2; }
ns() { ip netns exec "$NS" "$@"; }
export BENCH_DEADLINE=$SECS

up() {  # rtt_ms mbit loss
  "$PE" down "$NS" >/dev/null 2>&1
  "$PE" up "$NS" --delay-ms "$(python3 -c "print($1 / 2)")" --rate "$2" --loss "$3" --ports "$PORT" >/dev/null || return 1
  ns sysctl -qw net.ipv4.tcp_wmem="4096 16384 67108864" net.ipv4.tcp_rmem="4096 131072 67108864"
}

# One sorvperf run over the path; prints key=value figures.
sorv_run() {  # sorvperf client options
  local j a; j=$(mktemp -p "$P"); a=$(mktemp -p "$P")
  ns timeout $((SECS + 60)) "$SP" --server --one-off --announce-port -p "$PORT" >"$a" 2>/dev/null &
  local spid=$!
  for _ in $(seq 50); do grep -q '^port' "$a" && break; sleep 0.1; done
  ns timeout $((SECS + 50)) "$SP" --client 127.0.0.1 -p "$PORT" --no-impairment --json --no-progress \
    -t "$SECS" ${SORV_ARGS:-} "$@" >"$j" 2>/dev/null
  wait $spid 2>/dev/null
  python3 - "$j" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
    e = d["end"]; dd = e["directions"][0]
except Exception:
    print("MBps=0 verified=0"); sys.exit()
late = [i["directions"][0] for i in d["intervals"] if i["start"] >= 2.0 and i["directions"]]
lb = sum(x["bytes"] for x in late); ls = sum(x["seconds"] for x in late)
sr = sorted(x["srtt_us"] for x in late if x["srtt_us"]); smed = sr[len(sr) // 2] / 1000 if sr else 0
print("MBps=%.2f after2=%.2f srtt_ms=%.1f srtt_med_ms=%.1f sent=%d resent=%d create_ms=%s verified=%d" % (
    dd["bytes"] / 1e6 / dd["seconds"], lb / 1e6 / ls if ls else 0, dd["srtt_us"] / 1000, smed,
    dd["data_packets"], dd["retransmits"], e.get("create_ms", 0), 1 if e["verified"] else 0))
PY
}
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
    for m in $MODES; do line "$prof" "sorv_$m" "$i" "$(sorv_run --congestion "$m")"; done
    for p in $PEERS; do line "$prof" "$p" "$i" "$(peer_run "$p")"; done
  done
  "$PE" down "$NS" >/dev/null 2>&1
done
python3 "$root/bench/paths/matrix_table.py" "$OUT.raw" | tee "$OUT"
