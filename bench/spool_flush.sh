#!/usr/bin/env bash
# What sending kept events costs, run by hand or by bench/run.sh (never in CI).
#
#   bench/spool_flush.sh TOOL FLUSHER STUB [--events N] [--rounds N] [--results DIR]
#
# N events (default 1,000), {"n":I,"name":"bench"}, are kept by the tool itself: run with
# QUILLO_SPOOL_DIR against a port on 127.0.0.1 that nothing listens on, each run ends with 75 and
# leaves one entry. Then, in each round, back to back and in alternating order, with the stand-in
# server started afresh on that port (it remembers the keys it has seen for its lifetime):
#   flush     one quillo-spool-flush of a copy of that spool (the copy is made before the clock
#             starts): one login, one connection, N events
#   separate  the same N events sent by N runs of the tool from a shell loop, one after the
#             other, a login and an event each: what a caller without the spool would run
# Wall-clock time from the start to the end of each; both must store all N events. The figures
# are the medians over the rounds; the ratio flush/separate is taken per round. Target: at most
# 0.2. The rows (spool-flush.tsv, spool-flush.txt) go to DIR, by default
# bench-results/<time>-spool-flush/ next to TOOL.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

binaries=()
events=1000
rounds=3
results=
while [ $# -gt 0 ]; do
  case $1 in
    --events) events=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "spool_flush: unknown argument $1" >&2; exit 2 ;;
    *) binaries+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#binaries[@]} -eq 3 ] || { echo "spool_flush: usage: bench/spool_flush.sh TOOL FLUSHER STUB [--events N] [--rounds N] [--results DIR]" >&2; exit 2; }
tool=${binaries[0]} flusher=${binaries[1]} stub=${binaries[2]}
for binary in "$tool" "$flusher" "$stub"; do
  [ -x "$binary" ] || { echo "spool_flush: $binary is not an executable file" >&2; exit 1; }
done
[ -n "$results" ] || results=$(dirname "$tool")/bench-results/$(date +%Y%m%dT%H%M%S)-spool-flush
mkdir -p "$results"
results=$(realpath "$results")
python=/usr/bin/python3

# The work folder, its clean-up at exit, the password and round_order.
source "$repo/bench/servers.sh"

port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
url=http://127.0.0.1:$port/zarn
export QUILLO_PASSWORD=$password TZ=UTC

# The events, one file each, and the spool the tool fills while the server is down.
mkdir -p "$work/events"
for i in $(seq "$events"); do printf '{"n":%d,"name":"bench"}' "$i" >"$work/events/$i.json"; done
echo "spool_flush: keeping $events events with the server down" >&2
for i in $(seq "$events"); do
  status=0
  QUILLO_SPOOL_DIR=$work/spool "$tool" -s "$url" <"$work/events/$i.json" 2>/dev/null || status=$?
  [ "$status" -eq 75 ] || { echo "spool_flush: keeping event $i ended with $status, not 75" >&2; exit 1; }
done
kept=$(find "$work/spool" -maxdepth 1 -name '*.json' | wc -l)
[ "$kept" -eq "$events" ] || { echo "spool_flush: $kept entries kept, not $events" >&2; exit 1; }

# Starts the stand-in on the port (start_server waits for its address line), its standard output
# (one line per stored event) in $2.
start_stub() {
  start_server "stub-$1" sh -c 'exec "$@" >"$0"' "$2" "$stub" --listen "127.0.0.1:$port" --password "$password"
  stub_pid=${pids[-1]}
}
stop_stub() {
  kill "$stub_pid"
  wait "$stub_pid" || true
}

cat >"$work/separate.sh" <<SCRIPT
#!/bin/sh
for f in $work/events/*.json; do $tool -s $url <"\$f" || exit 1; done
SCRIPT
chmod +x "$work/separate.sh"

# One measured command: prints its wall-clock time in milliseconds; the stand-in must have stored
# every event once.
measure() {
  local name=$1 round=$2 start end stored
  shift 2
  start_stub "$name-$round" "$work/stored-$name-$round"
  start=$(date +%s%N)
  "$@" </dev/null >/dev/null 2>"$work/$name.err" || { echo "spool_flush: $name failed:" >&2; tail -n 5 "$work/$name.err" >&2; exit 1; }
  end=$(date +%s%N)
  stop_stub
  stored=$(sort -u "$work/stored-$name-$round" | wc -l)
  [ "$stored" -eq "$events" ] && [ "$(wc -l <"$work/stored-$name-$round")" -eq "$events" ] ||
    { echo "spool_flush: $name stored $stored distinct events, not $events once each" >&2; exit 1; }
  echo $(((end - start) / 1000000))
}

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "machine: $(nproc) cores, $(uname -r)"
  echo "events: $events; rounds: $rounds"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/about.txt"

printf 'round\tflush ms\tseparate ms\n' >"$results/spool-flush.tsv"
for round in $(seq "$rounds"); do
  declare -A took=()
  for name in $(round_order "$round" flush separate); do
    echo "spool_flush: round $round of $rounds: $name" >&2
    if [ "$name" = flush ]; then
      rm -rf "$work/copy"
      cp -a "$work/spool" "$work/copy"
      took[flush]=$(measure flush "$round" "$flusher" --dir "$work/copy" -q)
      [ -z "$(find "$work/copy" -maxdepth 1 -name '*.json' -print -quit)" ] ||
        { echo "spool_flush: the flush left entries behind" >&2; exit 1; }
    else
      took[separate]=$(measure separate "$round" "$work/separate.sh")
    fi
  done
  printf '%s\t%s\t%s\n' "$round" "${took[flush]}" "${took[separate]}" >>"$results/spool-flush.tsv"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/about.txt"

"$python" - "$results/spool-flush.tsv" "$events" <<'PY' | tee "$results/spool-flush.txt"
import statistics, sys
rows = [line.split("\t") for line in open(sys.argv[1]).read().splitlines()[1:]]
events = int(sys.argv[2])
flush = [float(r[1]) for r in rows]
separate = [float(r[2]) for r in rows]
ratios = [f / s for f, s in zip(flush, separate)]
print(f"{events} kept events, median of {len(rows)} rounds")
print(f"  one flush            {statistics.median(flush):9.0f} ms  ({statistics.median(flush) / events:.3f} ms per event)")
print(f"  {events} tool runs   {statistics.median(separate):9.0f} ms  ({statistics.median(separate) / events:.3f} ms per event)")
print(f"  ratio flush/separate {statistics.median(ratios):9.3f}  (per round {min(ratios):.3f}-{max(ratios):.3f}; target <= 0.2)")
PY
echo "results: $results"
