#!/usr/bin/env bash
# The large-event benchmark, run by hand or by bench/run.sh (never in CI).
#
#   bench/large_event.sh TOOL [--baseline TOOL] [--rounds N] [--results DIR]
#
# Makes a 26 MB event (about 190,000 small objects in an array, bench/make_event.py) and sends
# it from standard input to a local server on 127.0.0.1 that reads and throws the body away
# (bench/sink_server.py). In each round, back to back and in alternating order, it measures
#   - the tool: read + encode + send, with -p (a form login first, a few hundred microseconds);
#   - Python's json module loading the same file and dumping it again, compact with sorted
#     keys, into /dev/null (the same work without the network);
# with wall-clock and CPU time and peak resident memory (/usr/bin/time). The figures are the
# medians over the rounds; the ratio tool/Python is taken per round. Targets: time ratio at
# most 0.25, peak memory at most 3x the event's size + 8 MiB.
# Then it shows how the cost grows: events of 1, 10 and 100 MB, three runs each (median time,
# largest peak memory). The rows (large-event.tsv, large-event-sizes.txt) go to DIR, by default
# bench-results/<time>-large-event/ next to TOOL.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

tool=
baseline=
rounds=5
results=
while [ $# -gt 0 ]; do
  case $1 in
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "large_event: unknown argument $1" >&2; exit 2 ;;
    *) [ -z "$tool" ] || { echo "large_event: unknown argument $1" >&2; exit 2; }
       tool=$1; shift ;;
  esac
done
[ -n "$tool" ] || { echo "large_event: no tool to measure; usage: bench/large_event.sh TOOL [--baseline TOOL] [--rounds N] [--results DIR]" >&2; exit 2; }
[ -x "$tool" ] || { echo "large_event: $tool is not an executable file" >&2; exit 1; }
tool=$(realpath "$tool")
[ -n "$results" ] || results=$(dirname "$tool")/bench-results/$(date +%Y%m%dT%H%M%S)-large-event
mkdir -p "$results"
python=/usr/bin/python3

# The work folder, the background servers and their clean-up at exit.
source "$repo/bench/servers.sh"

start_server sink "$python" "$repo/bench/sink_server.py"
url=$(base_url sink)
[ -n "$url" ] || { echo "large_event: no server address" >&2; exit 1; }

cat >"$work/roundtrip.py" <<'EOF'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    value = json.load(f)
text = json.dumps(value, separators=(",", ":"), sort_keys=True)
with open("/dev/null", "w", encoding="utf-8") as out:
    out.write(text)
EOF

# One measured run: appends "name<TAB>wall s<TAB>cpu s<TAB>peak KiB" to $results/large-event.tsv.
measure() {
  local name=$1 event=$2
  shift 2
  if ! /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" "$@" <"$event" >/dev/null 2>"$work/run.err"; then
    echo "large_event: $name failed:" >&2
    cat "$work/run.err" >&2
    exit 1
  fi
  read -r wall user system kib <"$work/time.out"
  printf '%s\t%s\t%s\t%s\n' "$name" "$wall" "$(awk -v u="$user" -v s="$system" 'BEGIN {print u + s}')" "$kib" >>"$results/large-event.tsv"
}

: >"$results/large-event.tsv"
: >"$results/large-event-sizes.txt"
"$python" "$repo/bench/make_event.py" 26000000 "$work/event-26.json" >/dev/null
size26=$(stat -c %s "$work/event-26.json")
names=(tool python)
declare -A commands=(
  [tool]="$tool -s $url -p bench"
  [python]="$python $work/roundtrip.py $work/event-26.json"
)
if [ -n "$baseline" ]; then
  names+=(baseline)
  commands[baseline]="$baseline -s $url -p bench"
fi
measure check "$work/event-26.json" ${commands[tool]}
for round in $(seq "$rounds"); do
  echo "large_event: round $round of $rounds" >&2
  for name in $(round_order "$round" "${names[@]}"); do measure "$name-$round" "$work/event-26.json" ${commands[$name]}; done
done

for mb in 1 10 100; do
  "$python" "$repo/bench/make_event.py" $((mb * 1000000)) "$work/event-$mb.json" >/dev/null
  echo "large_event: ${mb} MB event" >&2
  for run in 1 2 3; do measure "scale-$mb-$run" "$work/event-$mb.json" ${commands[tool]}; done
  echo "size-$mb $(stat -c %s "$work/event-$mb.json")" >>"$results/large-event-sizes.txt"
  rm -f "$work/event-$mb.json"
done
echo "size-26 $size26" >>"$results/large-event-sizes.txt"

"$python" - "$results" "$rounds" <<'EOF'
import statistics, sys
results, rounds = sys.argv[1], int(sys.argv[2])
rows = {}
for line in open(results + "/large-event.tsv"):
    name, wall, cpu, kib = line.split("\t")
    rows[name] = (float(wall), float(cpu), int(kib))
sizes = dict(line.split() for line in open(results + "/large-event-sizes.txt"))
mib = lambda b: b / 1048576
size26 = int(sizes["size-26"])
print("Large event: %.1f MB (%.2f MiB), %d rounds" % (size26 / 1e6, mib(size26), rounds))
print("%-10s %10s %10s %12s" % ("", "wall s", "CPU s", "peak MiB"))
names = ["tool", "python"] + (["baseline"] if "baseline-1" in rows else [])
for name in names:
    got = [rows["%s-%d" % (name, r)] for r in range(1, rounds + 1)]
    print("%-10s %10.3f %10.3f %12.1f" % (name, statistics.median(g[0] for g in got),
                                          statistics.median(g[1] for g in got), max(g[2] for g in got) / 1024))
for name in names[:1] + names[2:]:
    wall = [rows["%s-%d" % (name, r)][0] / rows["python-%d" % r][0] for r in range(1, rounds + 1)]
    cpu = [rows["%s-%d" % (name, r)][1] / rows["python-%d" % r][1] for r in range(1, rounds + 1)]
    print("%s/python: wall %.3f (per round %s), CPU %.3f   target <= 0.25" % (
        name, statistics.median(wall), " ".join("%.3f" % w for w in wall), statistics.median(cpu)))
peak = max(rows["tool-%d" % r][2] for r in range(1, rounds + 1)) * 1024
print("tool peak memory %.1f MiB = %.2fx the event; target 3x + 8 MiB = %.1f MiB" % (
    mib(peak), peak / size26, 3 * mib(size26) + 8))
print()
print("Growth with the event's size (tool, 3 runs: median time, largest peak memory)")
print("%-8s %10s %10s %10s %12s %14s" % ("event", "MB", "wall s", "CPU s", "peak MiB", "peak/size"))
for mb in (1, 10, 100):
    got = [rows["scale-%d-%d" % (mb, r)] for r in (1, 2, 3)]
    size = int(sizes["size-%d" % mb])
    peak = max(g[2] for g in got) * 1024
    print("%-8s %10.1f %10.3f %10.3f %12.1f %14.2f" % ("%d MB" % mb, size / 1e6, statistics.median(g[0] for g in got),
                                                     statistics.median(g[1] for g in got), mib(peak), peak / size))
EOF
