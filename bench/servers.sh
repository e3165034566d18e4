# Sourced by the benchmark scripts: a temporary work folder ($work) and the servers started in the
# background ($pids), both removed when the script exits, how to start and address a server, the
# curl side of a login + event, and the order of the commands in a round.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The password the stand-in servers are started with, and the event the tool and curl both send
# (the tool makes it from n=1 name=bench).
password=bench-password
event_json='{"n":1,"name":"bench"}'

# Starts a server in the background with its standard error in $work/$1.err and waits (at most
# 10 s) until it has printed its address line, "listening on http://127.0.0.1:PORT/zarn" (the
# stand-in server and the Python servers of bench/ alike).
start_server() {
  local name=$1
  shift
  "$@" >/dev/null 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/$name.err" && return 0
    sleep 0.1
  done
  echo "bench: $name did not start:" >&2
  cat "$work/$name.err" >&2
  exit 1
}
base_url() { sed -n 's#.*listening on \(https\{0,1\}://127\.0\.0\.1:[0-9]*/zarn\).*#\1#p' "$work/$1.err" | head -n 1; }

# curl_script NAME URL [CURL_OPTION ...]: writes $work/NAME.sh, which makes the tool's login +
# event with curl: the form login keeping its cookie in a jar, then the JSON POST with that
# cookie. The jar stays at a fixed path, so the script starts no other process.
curl_script() {
  local name=$1 url=$2 curl
  shift 2
  curl="curl -sSf${*:+ $*}"
  cat >"$work/$name.sh" <<SCRIPT
#!/bin/sh
set -e
$curl -o /dev/null -c $work/jar-$name --data-urlencode password=$password --data-urlencode username=rask $url/quillo/login
$curl -o /dev/null -b $work/jar-$name -H 'Content-Type: application/json' --data-binary '$event_json' $url/quillo/events
SCRIPT
  chmod +x "$work/$name.sh"
}

# round_order ROUND NAME ...: the names in their order, or in the opposite order in even rounds,
# so that no command always runs first.
round_order() {
  local round=$1 i
  shift
  if [ $((round % 2)) -eq 0 ]; then
    for ((i = $#; i >= 1; i--)); do printf '%s\n' "${!i}"; done
  else
    printf '%s\n' "$@"
  fi
}

# check_once NAME COMMAND ...: runs the command once without input; when it fails, shows its
# standard error and ends the script. A time means nothing for a command that does not work.
check_once() {
  local name=$1
  shift
  "$@" </dev/null >/dev/null 2>"$work/check.err" && return 0
  echo "bench: $name failed:" >&2
  cat "$work/check.err" >&2
  exit 1
}

# hyperfine_rounds LABEL [HYPERFINE_OPTION ...]: $rounds rounds of every command named in $names
# (the command line in $commands[name]), back to back in round_order, without a shell; each
# round's export goes to $results/round-N.json and its report to $results/round-N.txt.
hyperfine_rounds() {
  local label=$1 round name args
  shift
  for round in $(seq "$rounds"); do
    args=()
    for name in $(round_order "$round" "${names[@]}"); do args+=(-n "$name" "${commands[$name]}"); done
    echo "$label: round $round of $rounds" >&2
    hyperfine -N "$@" --style basic --warmup "$warmup" --runs "$runs" --export-json "$results/round-$round.json" \
      "${args[@]}" >"$results/round-$round.txt" 2>&1
  done
}
