#!/usr/bin/env bash
# The benchmark, run by hand (never in CI): the tool side by side with the same requests made by
# curl, against the bundled stand-in server on 127.0.0.1, plus peak memory.
#
#   bench/run.sh [--rounds N] [--runs N] [--warmup N] [--jobs N] [--build-dir DIR]
#                [--baseline TOOL] [-DNAME=VALUE ...]
#
# It installs what it needs (hyperfine, GNU time, curl, openssl, python3), builds an optimised
# tool in build-bench/ (Release, no tests; -D arguments go to cmake), starts a plain and a TLS
# stand-in server (self-signed certificate made in a temporary folder) and a small server with a
# 1 GiB answer, and measures:
#   (a) login + event over http: the tool vs a curl script (form login with a cookie jar, then
#       the JSON POST with that cookie)
#   (b) token mode: the tool with a trivial token script vs a script running the same token
#       script and one curl POST with the Authorization header
#   (c) (a) over https, verification off (-v=false / curl -k)
#   (d) -version vs /bin/true
# and the peak resident memory of (a), of (c) and of a run whose answer is 1 GiB long.
# Then bench/tls.sh measures (a) over https with verification on against the same run with
# -v=false and against curl with the same trust roots (its results go to <results>/tls/).
# Then bench/large_event.sh: a 26 MB event from standard input vs Python's json loading and
# dumping the same file, with peak memory, and the cost of 1, 10 and 100 MB events.
# Then bench/spool_keep.sh: what keeping an undelivered event in the spool adds to a run.
# Last, bench/spool_flush.sh: 1,000 kept events sent by one quillo-spool-flush against the same
# events sent by 1,000 runs of the tool.
# --baseline TOOL measures another build of the tool (say, of an older commit) in the same
# rounds, for a before/after comparison that the machine's noise hits alike.
#
# The machine is shared and noisy: every round runs all commands back to back, rounds alternate
# the order, and the figures are medians over all rounds. The hyperfine exports, the memory
# figures and summary.json are kept in <build dir>/bench-results/<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

rounds=5
runs=30
warmup=5
jobs=2
build=build-bench
cmake_args=()
baseline=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    -D*) cmake_args+=("$1"); shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

scripts/bootstrap.sh hyperfine time curl python3

echo "bench: building $build (Release)" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
build=$(realpath "$build")
tool=$build/quillo-create-remote
stub=$build/tools/stub-server/quillo-stub-server
python=/usr/bin/python3

results=$build/bench-results/$(date +%Y%m%dT%H%M%S)
mkdir -p "$results"
# The work folder, the background servers and their clean-up at exit, $password and $event_json.
source "$repo/bench/servers.sh"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
start_server plain "$stub" --listen 127.0.0.1:0 --password "$password" --token tok
start_server tls "$stub" --listen 127.0.0.1:0 --password "$password" --token tok \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
start_server big "$python" "$repo/bench/big_answer_server.py" $((1 << 30))
plain=$(base_url plain)
tls=$(base_url tls)
big=$(base_url big)
[ -n "$plain" ] && [ -n "$tls" ] && [ -n "$big" ] || { echo "bench: no server address" >&2; exit 1; }

printf '#!/bin/sh\nprintf tok\n' >"$work/token.sh"

# The curl side: the same requests, one shell script per case (dash runs it).
curl_script curl-login-http "$plain"
curl_script curl-login-https "$tls" -k
cat >"$work/curl-token-http.sh" <<EOF
#!/bin/sh
set -e
token=\$($work/token.sh secret rask)
curl -sSf -o /dev/null -H "Authorization: Token \$token" -H 'Content-Type: application/json' --data-binary '$event_json' $plain/quillo/events
EOF
chmod +x "$work/token.sh" "$work/curl-token-http.sh"

# Standard input under hyperfine is /dev/null, a character device: the tool takes the event from
# its key=value words, the same object that curl sends.
names=(tool-login-http curl-login-http tool-token-http curl-token-http tool-login-https curl-login-https
  tool-version true)
declare -A commands=(
  [curl-login-http]="$work/curl-login-http.sh"
  [curl-token-http]="$work/curl-token-http.sh"
  [curl-login-https]="$work/curl-login-https.sh"
  [true]="/bin/true"
)
# The tool's four commands, named <prefix>-...
add_tool() {
  local prefix=$1 binary=$2
  commands[$prefix-login-http]="$binary -s $plain -p $password n=1 name=bench"
  commands[$prefix-token-http]="$binary -s $plain -t secret -path $work/token.sh n=1 name=bench"
  commands[$prefix-login-https]="$binary -s $tls -p $password -v=false n=1 name=bench"
  commands[$prefix-version]="$binary -version"
}
add_tool tool "$tool"
if [ -n "$baseline" ]; then
  add_tool base "$baseline"
  names+=(base-login-http base-token-http base-login-https base-version)
fi

# Every command must succeed before its time means anything.
for name in "${names[@]}"; do check_once "$name" ${commands[$name]}; done

# The shared libraries that a run maps, in the order the loader maps them.
loaded_by() {
  LD_DEBUG=files "$@" </dev/null 2>&1 >/dev/null |
    sed -n 's/.*file=\([^ ]*\) \[0\];  generating link map.*/\1/p' | tr '\n' ' '
}
{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$repo" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null || echo ' (with local changes)')"
  echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(uname -r)"
  echo "cmake arguments: ${cmake_args[*]:-(none)}"
  [ -z "$baseline" ] || echo "baseline: $baseline"
  echo "tool: $(stat -c %s "$tool") bytes; needs: $(readelf -d "$tool" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
  echo "libraries loaded by -version: $(loaded_by "$tool" -version)"
  echo "libraries loaded by (a): $(loaded_by "$tool" -s "$plain" -p "$password" n=1 name=bench)"
  echo "libraries loaded by (c): $(loaded_by "$tool" -s "$tls" -p "$password" -v=false n=1 name=bench)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "hyperfine: $rounds rounds x ($warmup warmup + $runs runs) per command, -N (no shell)"
} | tee "$results/about.txt"

hyperfine_rounds bench
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/about.txt"

# Peak resident memory: the largest of five runs each. Each run must succeed or, when $refusal
# is set, fail with that text on standard error.
peak_rss() {
  local most=0 kib
  for _ in 1 2 3 4 5; do
    /usr/bin/time -v "$@" </dev/null >"$work/rss.out" 2>"$work/rss.err" ||
      { [ -n "${refusal:-}" ] && grep -qF "$refusal" "$work/rss.err"; } || {
      echo "bench: failed under /usr/bin/time: $*" >&2
      cat "$work/rss.err" >&2
      exit 1
    }
    kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/rss.err")
    [ "$kib" -gt "$most" ] && most=$kib
  done
  echo "$most"
}
# name, KiB, target MiB
memory_row() {
  local name=$1 target=$2 kib
  shift 2
  kib=$(peak_rss "$@")
  printf '%s\t%s\t%s\n' "$name" "$kib" "$target" >>"$results/memory.tsv"
}
: >"$results/memory.tsv"
memory_row "(a) login + event, http" 6 "$tool" -s "$plain" -p "$password" n=1 name=bench
memory_row "(c) login + event, https -v=false" 10 "$tool" -s "$tls" -p "$password" -v=false n=1 name=bench
# The event answer is read up to 1 MiB: the 1 GiB one is refused there, with exit status 1.
refused="answer too large: more than 1048576 bytes"
refusal=$refused memory_row "1 GiB answer, http" 8 "$tool" -s "$big" -p "$password" -q=false n=1 name=bench
if [ -n "$baseline" ]; then
  memory_row "baseline (a)" 6 "$baseline" -s "$plain" -p "$password" n=1 name=bench
  memory_row "baseline (c)" 10 "$baseline" -s "$tls" -p "$password" -v=false n=1 name=bench
  refusal=$refused memory_row "baseline 1 GiB answer" 8 "$baseline" -s "$big" -p "$password" -q=false n=1 name=bench
fi

echo
"$python" "$repo/bench/summarize.py" "$results"
echo
echo "results: $results"

echo
echo "bench: certificate verification (bench/tls.sh)" >&2
"$repo/bench/tls.sh" --tool "$tool" --stub "$stub" ${baseline:+--baseline "$baseline"} --rounds "$rounds" \
  --runs "$runs" --warmup "$warmup" --results "$results/tls"

echo
echo "bench: large events (bench/large_event.sh)" >&2
"$repo/bench/large_event.sh" "$tool" ${baseline:+--baseline "$baseline"} --rounds "$rounds" --results "$results/large-event"

echo
echo "bench: keeping an event in the spool (bench/spool_keep.sh)" >&2
"$repo/bench/spool_keep.sh" "$tool" --rounds "$rounds" --runs "$runs" --warmup "$warmup" --results "$results/spool-keep"

echo
echo "bench: sending kept events (bench/spool_flush.sh)" >&2
"$repo/bench/spool_flush.sh" "$tool" "$build/quillo-spool-flush" "$stub" --results "$results/spool-flush"
