#!/usr/bin/env bash
# Two flows at once through one emulated bottleneck (../shared/pathemu): a Sorv channel and a
# second flow (another Sorv channel, or kernel TCP cubic) on the next port, both through the
# same forward link. Prints each flow's MB/s over the run and its share of the two.
#
#   usage (as root, from the project root): bench/paths/run-fairness.sh BUILD_DIR [SECOND [MODE]]
#     SECOND: sorv (default) or cubic; MODE: the first (and a second Sorv) channel's
#     congestion mode, model (default) or design
#   env: RTT_MS (50), MBIT (100), LOSS (0), SECS (30), PORT (19100, the second flow on PORT+1),
#        NS (sorvfair), SHARED (../shared beside the project root)
set -u
[ "$(id -u)" = 0 ] || { echo "run-fairness.sh: needs root" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SHARED=${SHARED:-$root/../shared}
B=${1:?usage: run-fairness.sh BUILD_DIR [sorv|cubic [model|design]]}; SECOND=${2:-sorv}; MODE=${3:-model}
RTT_MS=${RTT_MS:-50}; MBIT=${MBIT:-100}; LOSS=${LOSS:-0}; SECS=${SECS:-30}; PORT=${PORT:-19100}
NS=${NS:-sorvfair}; PE="$SHARED/pathemu/pathemu.sh"; SP=$B/tools/sorvperf
P=$(mktemp -d); trap '"$PE" down $NS >/dev/null 2>&1; rm -rf "$P"' EXIT
ns() { ip netns exec "$NS" "$@"; }
"$PE" up "$NS" --delay-ms "$(python3 -c "print($RTT_MS / 2)")" --rate "$MBIT" --loss "$LOSS" \
  --ports "$PORT-$((PORT + 1))" >/dev/null || exit 1
ns sysctl -qw net.ipv4.tcp_wmem="4096 16384 67108864" net.ipv4.tcp_rmem="4096 131072 67108864"
g++ -O2 -std=c++17 -I"$SHARED/peers" -o "$P/tcp_bench" "$SHARED/peers/tcp_bench.cpp" || exit 2
sorv_flow() {  # port mode out
  ns timeout $((SECS + 60)) "$SP" --server --one-off -p "$1" >/dev/null 2>&1 &
  sleep 0.5
  ns timeout $((SECS + 50)) "$SP" --client 127.0.0.1 -p "$1" --no-impairment --json --no-progress \
    -t "$SECS" --congestion "$2" >"$3" 2>/dev/null
  python3 -c "import json,sys; d=json.load(open('$3'))['end']['directions'][0]; print('%.2f' % (d['bytes']/1e6/d['seconds']))" \
    >"$3.mb" 2>/dev/null || echo 0 >"$3.mb"
}
sorv_flow "$PORT" "$MODE" "$P/a" &
if [ "$SECOND" = cubic ]; then
  (BENCH_DEADLINE=$SECS ns timeout $((SECS + 20)) "$P/tcp_bench" bulk 100000000000 $((PORT + 1)) cubic 2>/dev/null \
    | tail -n 1 | grep -o 'MBps=[0-9.]*' | cut -d= -f2 >"$P/b.mb") &
else
  sorv_flow $((PORT + 1)) "$MODE" "$P/b" &
fi
wait
a=$(cat "$P/a.mb" 2>/dev/null || echo 0); b=$(cat "$P/b.mb" 2>/dev/null || echo 0)
python3 - "$a" "$b" "$MODE" "$SECOND" <<'PY'
import sys
a, b = float(sys.argv[1]), float(sys.argv[2])
t = a + b or 1
print("sorv %s: %.2f MB/s (%.0f%%), %s: %.2f MB/s (%.0f%%)" % (sys.argv[3], a, 100 * a / t, sys.argv[4], b, 100 * b / t))
PY
