#!/usr/bin/env bash
# What keeping an event costs, run by hand or by bench/run.sh (never in CI).
#
#   bench/spool_keep.sh TOOL [--rounds N] [--runs N] [--warmup N] [--samples N] [--results DIR]
#
# The server is down (a port on 127.0.0.1 that nothing listens on), so every run fails at once
# with "connection refused". Three measures:
#  1. hyperfine, in each round back to back and in alternating order, the same run three ways:
#       off    without QUILLO_SPOOL_DIR: the failed attempt alone (exit status 1)
#       disk   with the spool in DIR/spool, on the disk of DIR: the attempt, then the entry
#              written and synced (temporary file, fsync, rename, fsync of the directory; 75)
#       shm    with the spool in /dev/shm, where a sync reaches no device: the same work
#     medians over the rounds of each command's median; "disk - off" is what keeping adds
#     beyond the failed attempt, fsync included (target: a few milliseconds).
#  2. Inside the run: the time from the "failed to login" record to the "event kept in spool"
#     record (their time stamps, 1 ms steps), over --samples runs on disk and on /dev/shm. It
#     leaves out the process's start and exit, which are most of the noise on a busy machine.
#  3. The disk alone: the same pattern (new file, write, fsync, rename, fsync of the directory)
#     made by Python, --samples times: what any durable write costs on that disk.
# Entries pile up over the runs, as in a spool nobody flushes. Results (hyperfine exports,
# spool-keep.txt) go to DIR, by default bench-results/<time>-spool-keep/ next to TOOL.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

tool=
rounds=5
runs=30
warmup=5
samples=100
results=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --samples) samples=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "spool_keep: unknown argument $1" >&2; exit 2 ;;
    *) [ -z "$tool" ] || { echo "spool_keep: unknown argument $1" >&2; exit 2; }
       tool=$1; shift ;;
  esac
done
[ -n "$tool" ] || { echo "spool_keep: no tool to measure; usage: bench/spool_keep.sh TOOL [--rounds N] [--runs N] [--warmup N] [--samples N] [--results DIR]" >&2; exit 2; }
[ -x "$tool" ] || { echo "spool_keep: $tool is not an executable file" >&2; exit 1; }
tool=$(realpath "$tool")
[ -n "$results" ] || results=$(dirname "$tool")/bench-results/$(date +%Y%m%dT%H%M%S)-spool-keep
mkdir -p "$results"
results=$(realpath "$results")
python=/usr/bin/python3
command -v hyperfine >/dev/null || "$repo/scripts/bootstrap.sh" hyperfine

# The work folder, its clean-up at exit and round_order.
source "$repo/bench/servers.sh"

# A port that nothing listens on: bound by the kernel's choice, then closed.
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
down=http://127.0.0.1:$port/zarn
disk_spool=$results/spool
shm_spool=$(mktemp -d /dev/shm/spool-keep.XXXXXX)
trap 'rm -rf "$shm_spool"; cleanup' EXIT

# Standard input under hyperfine is /dev/null: the event comes from the key=value words.
run="$tool -s $down n=1 name=bench"
names=(off disk shm)
declare -A commands=(
  [off]="env QUILLO_PASSWORD=x $run"
  [disk]="env QUILLO_PASSWORD=x QUILLO_SPOOL_DIR=$disk_spool $run"
  [shm]="env QUILLO_PASSWORD=x QUILLO_SPOOL_DIR=$shm_spool $run"
)
# Each command must end as it should before its time means anything.
check_status() {
  local name=$1 want=$2 got=0
  ${commands[$name]} </dev/null >/dev/null 2>"$work/check.err" || got=$?
  [ "$got" -eq "$want" ] || { echo "spool_keep: $name ended with $got, not $want:" >&2; cat "$work/check.err" >&2; exit 1; }
}
check_status off 1
check_status disk 75
check_status shm 75

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "machine: $(nproc) cores, $(uname -r)"
  echo "disk spool: $(df -T "$disk_spool" | awk 'NR == 2 {print $2 " on " $1}')"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "hyperfine: $rounds rounds x ($warmup warmup + $runs runs) per command, -N (no shell)"
} | tee "$results/about.txt"

hyperfine_rounds spool_keep -i

# Milliseconds from the last record but one to the last record of each run, one line each.
in_run() {
  local spool=$1 i
  for i in $(seq "$samples"); do
    { env TZ=UTC QUILLO_PASSWORD=x QUILLO_SPOOL_DIR="$spool" $run </dev/null 2>&1 >/dev/null || true; } |
      awk '{split($1, t, /[T:Z]/); ms[NR] = (t[2] * 3600 + t[3] * 60 + t[4]) * 1000} END {printf "%.0f\n", ms[NR] - ms[NR - 1]}'
  done >"$results/in-run-$2.txt"
}
echo "spool_keep: $samples runs each, timed inside the run" >&2
in_run "$disk_spool" disk
in_run "$shm_spool" shm

cat >"$work/durable_write.py" <<'PY'
import os, sys, time
spool, count = sys.argv[1], int(sys.argv[2])
os.makedirs(spool, mode=0o700, exist_ok=True)
content = b'{"auth":"password","body":"{\\"n\\":1,\\"name\\":\\"bench\\"}","version":1}\n' * 2
for i in range(count):
    start = time.perf_counter()
    temporary, final = f"{spool}/.probe-{i}.tmp", f"{spool}/probe-{i}"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, content)
    os.fsync(fd)
    os.close(fd)
    os.rename(temporary, final)
    directory = os.open(spool, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(directory)
    os.close(directory)
    print(f"{(time.perf_counter() - start) * 1000:.3f}")
    os.unlink(final)
PY
"$python" "$work/durable_write.py" "$results/probe" "$samples" >"$results/durable-write.txt"
rmdir "$results/probe"

echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/about.txt"
echo "entries kept on disk: $(find "$disk_spool" -maxdepth 1 -name '*.json' | wc -l)" | tee -a "$results/about.txt"

"$python" - "$results" "$rounds" <<'PY' | tee "$results/spool-keep.txt"
import json, statistics, sys
results, rounds = sys.argv[1], int(sys.argv[2])
medians = {}
for r in range(1, rounds + 1):
    with open(f"{results}/round-{r}.json") as f:
        for row in json.load(f)["results"]:
            medians.setdefault(row["command"], []).append(row["median"] * 1000)
m = {name: statistics.median(values) for name, values in medians.items()}
print("1. whole runs (hyperfine), median of the rounds' medians, ms")
for name in ("off", "disk", "shm"):
    print(f"     {name:5} {m[name]:7.2f}")
print(f"   keeping, beyond the failed attempt (disk - off): {m['disk'] - m['off']:6.2f} ms")
print(f"   of which the flushes to disk (disk - shm):       {m['disk'] - m['shm']:6.2f} ms")

def spread(name):
    values = sorted(float(line) for line in open(f"{results}/{name}.txt") if line.strip())
    return f"median {statistics.median(values):6.2f}  p90 {values[int(len(values) * 0.9)]:6.2f}  (n={len(values)})"
print("2. inside the run, from the failure record to the kept record, ms")
print(f"     disk  {spread('in-run-disk')}")
print(f"     shm   {spread('in-run-shm')}")
print("3. the disk alone: new file, write, fsync, rename, fsync of the directory (Python), ms")
print(f"     disk  {spread('durable-write')}")
PY
echo "results: $results"
