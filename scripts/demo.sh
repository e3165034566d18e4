#!/usr/bin/env bash
# The main job, end to end on this machine: builds the tool and the bundled stand-in server,
# starts the server on the tool's default address (http://localhost:8042/zarn), pipes a sample
# event into the tool with a password, shows the new id and the event as the server received
# it, and stops the server.  Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "building (log in build/demo-build.log) ..."
cmake --build build --target quillo-create-remote quillo-stub-server >build/demo-build.log 2>&1 ||
  { cat build/demo-build.log; exit 1; }

password="demo-$RANDOM$RANDOM"
received=$(mktemp)
server_log=$(mktemp)
build/tools/stub-server/quillo-stub-server --password "$password" >"$received" 2>"$server_log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$received" "$server_log"' EXIT

# Wait until the server says it listens (at most about 5 s). If it ends first, it could not take
# the address: then whatever holds the port would answer the tool, so the demo stops here.
listening=
for _ in $(seq 50); do
  if grep -q 'listening on' "$server_log"; then
    listening=1
    break
  fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$listening" ]; then
  cat "$server_log" >&2
  echo "demo: the stand-in server could not listen on localhost:8042, the tool's default address." >&2
  echo "demo: usually another program holds the port (ss -ltnp 'sport = :8042' shows which); stop it and run the demo again." >&2
  exit 1
fi

event='{"title":"Disk almost full","host":"db-7","severity":3,"tags":["storage","oncall"]}'
echo "event sent:      $event"
id=$(printf '%s\n' "$event" | build/quillo-create-remote -p "$password" -q=false)
echo "new event id:    $id"
sleep 0.1
echo "server received: $(cat "$received")"
