# Sourced by run-matrix.sh and run-fairness.sh: the sessions' protection and one sorvperf run
# through the namespace. Expects NS, SP (sorvperf), P (a scratch folder), SECS and root.
# INSECURE=1 opens the sessions unprotected; otherwise both sorvperf processes read the key
# from SORV_UDP_KEY, a fresh one when it is unset.
ns() { ip netns exec "$NS" "$@"; }
if [ "${INSECURE:-0}" = 1 ]; then SECURITY=--insecure; else SECURITY=""
  [ -n "${SORV_UDP_KEY:-}" ] || { SORV_UDP_KEY=$(head -c32 /dev/urandom | xxd -p -c64); export SORV_UDP_KEY; }
fi

# A one-off server on PORT and a client of SECS seconds; prints the run's figures as key=value
# words (sorvperf_figures.py). The client starts once the server has announced its port.
sorv_run_on() {  # port, sorvperf client options
  local port=$1; shift
  local j a; j=$(mktemp -p "$P"); a=$(mktemp -p "$P")
  ns timeout $((SECS + 60)) "$SP" --server --one-off --announce-port -p "$port" $SECURITY >"$a" 2>/dev/null &
  local spid=$!
  for _ in $(seq 50); do grep -q '^port' "$a" && break; sleep 0.1; done
  ns timeout $((SECS + 50)) "$SP" --client 127.0.0.1 -p "$port" --no-impairment --json --no-progress \
    -t "$SECS" $SECURITY ${SORV_ARGS:-} "$@" >"$j" 2>/dev/null
  wait $spid 2>/dev/null
  python3 "$root/bench/paths/sorvperf_figures.py" "$j"
}
