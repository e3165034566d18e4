# Sourced by the benchmark scripts: a temporary work folder ($work) and the servers started in the
# background ($pids), both removed when the script exits, and how to start and address a server.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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
