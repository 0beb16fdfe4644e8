#!/usr/bin/env bash
# Runs the channel fuzz target for SECONDS (default 120) from the seed
# corpus, then, with --coverage, replays the corpus it grew through a
# coverage build and prints what of src/ it reaches, per file. With
# --session it runs the protected UDP session's target instead (handshake
# messages, cookies, sealed datagrams), from an empty corpus of its own.
#
#   tools/fuzz.sh [SECONDS] [--coverage] [--jobs N] [--session]
#
# The grown corpus stays in build/fuzz/corpus (seeded from fuzz/corpus on
# the first run); a crash, leak, broken invariant or slow input is saved in
# build/fuzz/artifacts/ and makes the script fail. Replay one with
#   build/fuzz/fuzz/sorv_channel_fuzz build/fuzz/artifacts/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=120
coverage=0
jobs=1
target=channel
while [ $# -gt 0 ]; do
  case "$1" in
    --coverage) coverage=1 ;;
    --jobs) jobs="$2"; shift ;;
    --session) target=session ;;
    [0-9]*) seconds="$1" ;;
    *) echo "usage: tools/fuzz.sh [SECONDS] [--coverage] [--jobs N] [--session]" >&2; exit 2 ;;
  esac
  shift
done

build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j8 >/dev/null
}

build_preset fuzz
if [ "$target" = session ]; then
  fuzzer=build/fuzz/fuzz/mesk_session_fuzz
  corpus=build/fuzz/session-corpus
  coverage=0
else
  fuzzer=build/fuzz/fuzz/sorv_channel_fuzz
  corpus=build/fuzz/corpus
fi
artifacts=build/fuzz/artifacts
mkdir -p "$corpus" "$artifacts"
[ "$target" = session ] || cp -n fuzz/corpus/* "$corpus"/ 2>/dev/null || true

log=build/fuzz/last-run.log
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
flags=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
       -artifact_prefix="$artifacts/")
status=0
if [ "$jobs" -gt 1 ]; then
  "$fuzzer" "${flags[@]}" -fork="$jobs" -ignore_crashes=0 "$corpus" >"$log" 2>&1 || status=$?
else
  "$fuzzer" "${flags[@]}" "$corpus" >"$log" 2>&1 || status=$?
fi
tail -n 12 "$log"
runs=$( (grep -ho 'stat::number_of_executed_units: *[0-9]*' "$log" || true) | awk '{s += $2} END {print s + 0}')
if [ "$runs" -eq 0 ]; then  # fork mode reports the total on its last status line
  runs=$( (grep -o '^#[0-9]*' "$log" || true) | tail -n 1 | tr -d '#')
fi
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
echo "fuzz: ${seconds}s, ${runs:-0} executions, corpus $(ls "$corpus" | wc -l) inputs ($bytes bytes)"
if [ "$status" -ne 0 ]; then
  echo "fuzz: FAILED (status $status); inputs kept in $artifacts/:" >&2
  ls "$artifacts" >&2
  exit 1
fi

[ "$coverage" -eq 1 ] || exit 0
build_preset fuzz-coverage
cov=build/fuzz-coverage
rm -f "$cov"/fuzz.profraw
LLVM_PROFILE_FILE="$cov/fuzz.profraw" "$cov/fuzz/sorv_channel_fuzz" -runs=0 "$corpus" >/dev/null 2>&1
llvm_tool() { command -v "$1" || command -v "$1-14"; }
"$(llvm_tool llvm-profdata)" merge -sparse "$cov/fuzz.profraw" -o "$cov/fuzz.profdata"
echo "coverage of src/ by the corpus (regions, functions, lines):"
"$(llvm_tool llvm-cov)" report "$cov/fuzz/sorv_channel_fuzz" -instr-profile="$cov/fuzz.profdata" \
    -show-region-summary=true src |
  awk 'NR > 2 && $1 !~ /^-+$/ && NF >= 13 { sub(".*/src/", "", $1); printf "  %-28s %8s %8s %8s\n", $1, $4, $7, $10 }'
