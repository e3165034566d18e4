#!/usr/bin/env bash
# The large-event benchmark, run by hand or by bench/run.sh (never in CI).
#
#   bench/large_event.sh TOOL [--baseline TOOL] [--rounds N] [--results DIR]
#
# Makes two 26 MB events (bench/make_event.py): "small", about 190,000 small objects in an array
# (short texts, integers, floats, true/null, some non-ASCII), and "long", about 11,000 objects
# with long texts (escapes and non-ASCII words in them) and many floats. Each is sent from
# standard input to a local server on 127.0.0.1 that reads and throws the body away
# (bench/sink_server.py). In each round, back to back and in alternating order, it measures
#   - the tool: read + encode + send, with -p (a form login first, a few hundred microseconds);
#   - Python's json module loading the same file and dumping it again, compact with sorted
#     keys, into /dev/null (the same work without the network);
#   - curl --data-binary posting the same bytes unparsed (from standard input, which curl reads
#     whole, as it does a file) to the same server, with "Expect:" so that curl does not wait a
#     second for a 100 Continue that the server never sends;
# with wall-clock and CPU time and peak resident memory (/usr/bin/time). The tool and curl run
# without SSL_CERT_FILE and SSL_CERT_DIR (plain http reads no trust roots either way; unset, so
# that the machine's setting cannot make a difference). The figures are the medians over the
# rounds; the ratios tool/Python and tool/curl are taken per round. Targets for the small event:
# at most 0.1x Python and 3x curl; for both events, peak memory at most 2x the event's size
# + 8 MiB.
# Then it shows how the cost grows: events of 1, 10 and 100 MB, three runs each (median time,
# largest peak memory). The rows (large-event.tsv, large-event-sizes.txt) go to DIR, by default
# bench-results/<time>-large-event/ next to TOOL.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

tool=
baseline=
rounds=7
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

without_roots="env -u SSL_CERT_FILE -u SSL_CERT_DIR"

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
kinds=(small long)
for kind in "${kinds[@]}"; do
  "$python" "$repo/bench/make_event.py" 26000000 "$work/event-$kind.json" "$kind" >/dev/null
  echo "size-$kind $(stat -c %s "$work/event-$kind.json")" >>"$results/large-event-sizes.txt"
done
names=(tool python curl)
declare -A commands=(
  [tool]="$without_roots $tool -s $url -p bench"
  [python]="$python $work/roundtrip.py /dev/stdin"
  [curl]="$without_roots curl -sSf -o /dev/null -H Expect: -H Content-Type:application/json --data-binary @- $url/quillo/events"
)
if [ -n "$baseline" ]; then
  names+=(baseline)
  commands[baseline]="$without_roots $baseline -s $url -p bench"
fi
# Every command must work before its time means anything.
for kind in "${kinds[@]}"; do
  for name in "${names[@]}"; do measure "check-$kind-$name" "$work/event-$kind.json" ${commands[$name]}; done
done
for round in $(seq "$rounds"); do
  echo "large_event: round $round of $rounds" >&2
  for kind in "${kinds[@]}"; do
    for name in $(round_order "$round" "${names[@]}"); do measure "$kind-$name-$round" "$work/event-$kind.json" ${commands[$name]}; done
  done
done

for mb in 1 10 100; do
  "$python" "$repo/bench/make_event.py" $((mb * 1000000)) "$work/event-$mb.json" >/dev/null
  echo "large_event: ${mb} MB event" >&2
  for run in 1 2 3; do measure "scale-$mb-$run" "$work/event-$mb.json" ${commands[tool]}; done
  echo "size-$mb $(stat -c %s "$work/event-$mb.json")" >>"$results/large-event-sizes.txt"
  rm -f "$work/event-$mb.json"
done

"$python" - "$results" "$rounds" <<'EOF'
import statistics, sys
results, rounds = sys.argv[1], int(sys.argv[2])
rows = {}
for line in open(results + "/large-event.tsv"):
    name, wall, cpu, kib = line.split("\t")
    rows[name] = (float(wall), float(cpu), int(kib))
sizes = dict(line.split() for line in open(results + "/large-event-sizes.txt"))
mib = lambda b: b / 1048576
names = ["tool", "python", "curl"] + (["baseline"] if "small-baseline-1" in rows else [])
for kind in ("small", "long"):
    size = int(sizes["size-" + kind])
    print("%s event: %.1f MB (%.2f MiB), %d rounds" % (kind.capitalize(), size / 1e6, mib(size), rounds))
    print("%-10s %10s %10s %12s %12s" % ("", "wall s", "CPU s", "peak MiB", "peak/size"))
    for name in names:
        got = [rows["%s-%s-%d" % (kind, name, r)] for r in range(1, rounds + 1)]
        peak = max(g[2] for g in got) * 1024
        print("%-10s %10.3f %10.3f %12.1f %12.2f" % (name, statistics.median(g[0] for g in got),
                                                     statistics.median(g[1] for g in got), mib(peak), peak / size))
    for name in [n for n in names if n in ("tool", "baseline")]:
        for other, target in (("python", 0.1), ("curl", 3)):
            wall = [rows["%s-%s-%d" % (kind, name, r)][0] / rows["%s-%s-%d" % (kind, other, r)][0] for r in range(1, rounds + 1)]
            cpu = [rows["%s-%s-%d" % (kind, name, r)][1] / rows["%s-%s-%d" % (kind, other, r)][1] for r in range(1, rounds + 1)]
            print("%s/%s: wall %.3f (per round %s), CPU %.3f%s" % (
                name, other, statistics.median(wall), " ".join("%.3f" % w for w in wall), statistics.median(cpu),
                "   target <= %g" % target if kind == "small" else ""))
    peak = max(rows["%s-tool-%d" % (kind, r)][2] for r in range(1, rounds + 1)) * 1024
    print("tool peak memory %.1f MiB = %.2fx the event; target 2x + 8 MiB = %.1f MiB" % (
        mib(peak), peak / size, 2 * mib(size) + 8))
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
