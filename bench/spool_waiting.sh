#!/usr/bin/env bash
# What a new run costs when events wait in the spool, run by hand (never in CI).
#
#   bench/spool_waiting.sh TOOL [--runs N] [--results DIR]
#
# The server is down (a port on 127.0.0.1 that nothing listens on). The same small run
# (`-s <down> -u rask n=1 name=bench`, status 75) on four spools, in alternating order, N runs
# each (default 30); each run's CPU time (user + system, from wait4) and wall time:
#   empty   an empty spool
#   group   20 entries of the run's own server and user, 20 MB each
#   others  10,000 small entries of another server and user
#   both    the two together
# Target: every row at most 1.5x the CPU of `empty`. The entries are kept by the tool itself
# (the group's: 20 runs with a 20 MB event; the others': one run, its file then copied under
# 10,000 names of its group), so their names are the tool's. After each measured run the entry
# it kept is removed again: every run sees the same spool. Results (spool-waiting.txt) go to
# DIR, by default bench-results/<time>-spool-waiting/ next to TOOL.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

tool=
runs=30
results=
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "spool_waiting: unknown argument $1" >&2; exit 2 ;;
    *) [ -z "$tool" ] || { echo "spool_waiting: unknown argument $1" >&2; exit 2; }
       tool=$1; shift ;;
  esac
done
[ -n "$tool" ] || { echo "spool_waiting: usage: bench/spool_waiting.sh TOOL [--runs N] [--results DIR]" >&2; exit 2; }
[ -x "$tool" ] || { echo "spool_waiting: $tool is not an executable file" >&2; exit 1; }
tool=$(realpath "$tool")
[ -n "$results" ] || results=$(dirname "$tool")/bench-results/$(date +%Y%m%dT%H%M%S)-spool-waiting
mkdir -p "$results"
results=$(realpath "$results")

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "machine: $(nproc) cores, $(uname -r)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/about.txt"

/usr/bin/python3 - "$tool" "$runs" "$results" "$repo/bench/make_event.py" <<'PY' | tee "$results/spool-waiting.txt"
import os, resource, shutil, socket, statistics, subprocess, sys, time
tool, runs, results, make_event = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
down = f"http://127.0.0.1:{port}/zarn"
base_env = {"PATH": "/usr/bin:/bin", "QUILLO_PASSWORD": "x", "TZ": "UTC"}

def keep(spool, user, stdin_path=None, words=("n=1", "name=bench")):
    env = dict(base_env, QUILLO_SPOOL_DIR=spool)
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    args = [tool, "-s", down, "-u", user] + ([] if stdin_path else list(words))
    status = subprocess.run(args, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env).returncode
    if status != 75:
        sys.exit(f"spool_waiting: keeping an entry ended with {status}, not 75")

def entries(spool):
    return {n for n in os.listdir(spool) if n.endswith(".json") and not n.startswith(".")}

spools = {name: f"{results}/{name}" for name in ("empty", "group", "others", "both")}
for path in spools.values():
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path, mode=0o700)

big = f"{results}/event-20mb.json"
subprocess.run([sys.executable, make_event, str(20 * 1000 * 1000), big], check=True, stdout=subprocess.DEVNULL)
for _ in range(20):
    keep(spools["group"], "rask", big)
keep(spools["others"], "other")
template = next(iter(entries(spools["others"])))
stem, rest = template[:-len("-00000000.json")], template[-len(".json"):]
for i in range(1, 10000):
    copy = f"{stem}-{i:08x}{rest}"
    shutil.copyfile(f"{spools['others']}/{template}", f"{spools['others']}/{copy}")
    os.chmod(f"{spools['others']}/{copy}", 0o600)
for spool in ("group", "others"):
    for name in entries(spools[spool]):
        # Copied, not linked: an entry with two links is refused.
        shutil.copyfile(f"{spools[spool]}/{name}", f"{spools['both']}/{name}")
        os.chmod(f"{spools['both']}/{name}", 0o600)
initial = {name: entries(path) for name, path in spools.items()}
print(f"spools: empty {len(initial['empty'])}, group {len(initial['group'])}, "
      f"others {len(initial['others'])}, both {len(initial['both'])} entries")

def measure(name):
    path = spools[name]
    env = dict(base_env, QUILLO_SPOOL_DIR=path)
    start = time.perf_counter()
    child = subprocess.Popen([tool, "-s", down, "-u", "rask", "n=1", "name=bench"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 75:
        sys.exit(f"spool_waiting: the run on {name} ended with {os.waitstatus_to_exitcode(status)}, not 75")
    for added in entries(path) - initial[name]:
        os.unlink(f"{path}/{added}")
    return (usage.ru_utime + usage.ru_stime) * 1000, wall * 1000

cpu = {name: [] for name in spools}
wall = {name: [] for name in spools}
order = list(spools)
for _ in range(3):  # warm-up
    for name in order:
        measure(name)
for r in range(runs):
    for name in (order if r % 2 == 0 else order[::-1]):
        c, w = measure(name)
        cpu[name].append(c)
        wall[name].append(w)
base = statistics.median(cpu["empty"])
print(f"{runs} runs each, medians (CPU = user + system)")
print(f"  {'spool':7} {'CPU ms':>8} {'x empty':>8} {'wall ms':>8}")
for name in order:
    c = statistics.median(cpu[name])
    print(f"  {name:7} {c:8.2f} {c / base:8.2f} {statistics.median(wall[name]):8.2f}")
PY
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/about.txt"
rm -rf "$results/empty" "$results/group" "$results/others" "$results/both" "$results/event-20mb.json"
echo "results: $results"
