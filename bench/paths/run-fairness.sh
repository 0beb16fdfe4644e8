#!/usr/bin/env bash
# Two flows at once through one emulated bottleneck (../shared/pathemu): a Sorv channel and a
# second flow (another Sorv channel, or kernel TCP cubic) on the next port, both through the
# same forward link. Prints each flow's MB/s over the run and its share of the two, and each
# Sorv channel's smoothed round trip (the median of its interval lines after 2 s).
#
#   usage (as root, from the project root): bench/paths/run-fairness.sh BUILD_DIR [SECOND [MODE]]
#     SECOND: sorv (default) or cubic; MODE: the first (and a second Sorv) channel's
#     congestion mode, model (default) or design
#   env: RTT_MS (50), MBIT (100), LOSS (0), SECS (30), PORT (19100, the second flow on PORT+1),
#        NS (sorvfair), SHARED (../shared beside the project root), SORV_UDP_KEY, INSECURE
#        (as in run-matrix.sh)
set -u
[ "$(id -u)" = 0 ] || { echo "run-fairness.sh: needs root" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SHARED=${SHARED:-$root/../shared}
B=${1:?usage: run-fairness.sh BUILD_DIR [sorv|cubic [model|design]]}; SECOND=${2:-sorv}; MODE=${3:-model}
RTT_MS=${RTT_MS:-50}; MBIT=${MBIT:-100}; LOSS=${LOSS:-0}; SECS=${SECS:-30}; PORT=${PORT:-19100}
NS=${NS:-sorvfair}; PE="$SHARED/pathemu/pathemu.sh"; SP=$B/tools/sorvperf
P=$(mktemp -d); trap '"$PE" down $NS >/dev/null 2>&1; rm -rf "$P"' EXIT
source "$root/bench/paths/sorv_run.sh"
"$PE" up "$NS" --delay-ms "$(python3 -c "print($RTT_MS / 2)")" --rate "$MBIT" --loss "$LOSS" \
  --ports "$PORT-$((PORT + 1))" >/dev/null || exit 1
ns sysctl -qw net.ipv4.tcp_wmem="4096 16384 67108864" net.ipv4.tcp_rmem="4096 131072 67108864"
g++ -O2 -std=c++17 -I"$SHARED/peers" -o "$P/tcp_bench" "$SHARED/peers/tcp_bench.cpp" || exit 2
sorv_flow() {  # port mode out: the run's figures to out, its MB/s to out.mb
  sorv_run_on "$1" --congestion "$2" >"$3"
  grep -o 'MBps=[0-9.]*' "$3" | head -n 1 | cut -d= -f2 >"$3.mb"
}
sorv_flow "$PORT" "$MODE" "$P/a" &
if [ "$SECOND" = cubic ]; then
  (BENCH_DEADLINE=$SECS ns timeout $((SECS + 20)) "$P/tcp_bench" bulk 100000000000 $((PORT + 1)) cubic 2>/dev/null \
    | tail -n 1 | grep -o 'MBps=[0-9.]*' | cut -d= -f2 >"$P/b.mb") &
else
  sorv_flow $((PORT + 1)) "$MODE" "$P/b" &
fi
wait
a=$(cat "$P/a.mb" 2>/dev/null); b=$(cat "$P/b.mb" 2>/dev/null)
srtt() { grep -o ' srtt_med_ms=[0-9.]*' "$1" 2>/dev/null | cut -d= -f2; }
python3 - "${a:-0}" "${b:-0}" "$MODE" "$SECOND" "$(srtt "$P/a")" "$(srtt "$P/b")" <<'PY'
import sys
a, b = float(sys.argv[1]), float(sys.argv[2])
t = a + b or 1
rtt = ["; srtt %s ms" % x if x else "" for x in sys.argv[5:7]]
print("sorv %s: %.2f MB/s (%.0f%%%s), %s: %.2f MB/s (%.0f%%%s)" % (
    sys.argv[3], a, 100 * a / t, rtt[0], sys.argv[4], b, 100 * b / t, rtt[1]))
PY
