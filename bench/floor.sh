#!/usr/bin/env bash
# The tool at the floor: login + event against a minimal verified client (bench/floor/minimal_client.cpp,
# synchronous Boost.Beast + OpenSSL linked at start-up) doing the same exchanges on one kept-alive
# connection, over https with a two-certificate chain (the server sends its leaf and an
# intermediate, a private root signs the intermediate) and over plain http. Run by hand.
#
#   bench/floor.sh [--tool TOOL] [--stub STUB] [--pairs N] [--no-callgrind] [--results DIR]
#
# Rows, each with its own trust-root environment, the same for both programs (the minimal client
# loads exactly what it names; the tool, as OpenSSL's default paths do, also consults the default
# bundle when only SSL_CERT_DIR is set):
#   file       SSL_CERT_FILE = the private root alone                 (SSL_CERT_DIR unset)
#   directory  SSL_CERT_DIR  = a hashed copy of /etc/ssl/certs + the root (SSL_CERT_FILE unset)
#   bundle     SSL_CERT_FILE = the system bundle + the root            (SSL_CERT_DIR unset)
#   http       plain http, neither variable
# Both programs are started by bench/floor/launcher.c (static), which puts the event on standard
# input and runs them in alternating pairs (A B, B A, ...); per row it prints CPU (user + system)
# and wall medians, and the median and spread of the per-pair CPU ratio tool / minimal client.
# Then each program runs once under callgrind per row: instructions per run, repeatable whatever
# the load. The minimal client and the launcher are built here with the tool's compiler, -O2;
# over plain http the minimal client is the build without OpenSSL.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

pairs=40
callgrind=1
tool=build-bench/quillo-create-remote
stub=build-bench/tools/stub-server/quillo-stub-server
results=
while [ $# -gt 0 ]; do
  case $1 in
    --tool) tool=$2; shift 2 ;;
    --stub) stub=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --no-callgrind) callgrind=0; shift ;;
    --results) results=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    *) echo "bench/floor: unknown argument $1" >&2; exit 2 ;;
  esac
done
for binary in "$tool" "$stub"; do
  [ -x "$binary" ] || { echo "bench/floor: $binary is missing (run bench/run.sh, or give --tool and --stub)" >&2; exit 1; }
done
tool=$(realpath "$tool")
stub=$(realpath "$stub")
[ -n "$results" ] || results=$(dirname "$tool")/bench-results/$(date +%Y%m%dT%H%M%S)-floor
mkdir -p "$results"
results=$(realpath "$results")
system_bundle=/etc/ssl/certs/ca-certificates.crt
system_dir=/etc/ssl/certs

source "$repo/bench/servers.sh"

cc -O2 -static "$repo/bench/floor/launcher.c" -o "$work/launcher"
c++ -std=c++20 -O2 "$repo/bench/floor/minimal_client.cpp" -o "$work/minimal_client" -lssl -lcrypto
c++ -std=c++20 -O2 -DFLOOR_PLAIN_HTTP "$repo/bench/floor/minimal_client.cpp" -o "$work/minimal_client_plain"
printf '%s' "$event_json" >"$work/event.json"

# root -> intermediate -> leaf for 127.0.0.1; the server's chain file is leaf + intermediate.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=Floor Root CA" \
  -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req "${ec[@]}" -subj "/CN=Floor Intermediate CA" -keyout "$work/int.key" -out "$work/int.csr" 2>/dev/null
printf 'basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$work/int.ext"
openssl x509 -req -in "$work/int.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/int.ext" -out "$work/int.pem" 2>/dev/null
openssl req "${ec[@]}" -subj /CN=127.0.0.1 -keyout "$work/leaf.key" -out "$work/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:false\nextendedKeyUsage=serverAuth\n' >"$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/int.pem" -CAkey "$work/int.key" -CAcreateserial -days 1 \
  -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null
cat "$work/leaf.pem" "$work/int.pem" >"$work/chain.pem"
cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"
mkdir "$work/certs"
find "$system_dir" -maxdepth 1 ! -type d -exec cp -P -t "$work/certs" {} +
cp "$work/ca.pem" "$work/certs/floor-root.pem"
ln -s floor-root.pem "$work/certs/$(openssl x509 -noout -subject_hash -in "$work/ca.pem").0"

# --head-timeout 60: a handshake under callgrind is slow, and must not be cut.
start_server tls "$stub" --listen 127.0.0.1:0 --password "$password" --head-timeout 60 \
  --tls-cert "$work/chain.pem" --tls-key "$work/leaf.key"
start_server plain "$stub" --listen 127.0.0.1:0 --password "$password" --head-timeout 60
tls_url=$(base_url tls)
plain_url=$(base_url plain)

rows=(file directory bundle http)
declare -A row_file=([file]=$work/ca.pem [directory]=- [bundle]=$work/bundle.pem [http]=-)
declare -A row_dir=([file]=- [directory]=$work/certs [bundle]=- [http]=-)
declare -A row_url=([file]=$tls_url [directory]=$tls_url [bundle]=$tls_url [http]=$plain_url)
in_row() {  # row, command...
  local row=$1
  shift
  local env_args=(-u SSL_CERT_FILE -u SSL_CERT_DIR)
  [ "${row_file[$row]}" = - ] || env_args+=("SSL_CERT_FILE=${row_file[$row]}")
  [ "${row_dir[$row]}" = - ] || env_args+=("SSL_CERT_DIR=${row_dir[$row]}")
  env "${env_args[@]}" "$@"
}
tool_cmd() { echo "$tool -s ${row_url[$1]} -p $password"; }
minimal_cmd() {
  if [ "$1" = http ]; then echo "$work/minimal_client_plain ${row_url[$1]} $password"; else echo "$work/minimal_client ${row_url[$1]} $password"; fi
}

# Both must work in every row, and the verified ones must really verify.
for row in "${rows[@]}"; do
  for side in tool_cmd minimal_cmd; do
    # shellcheck disable=SC2046
    in_row "$row" $($side "$row") <"$work/event.json" >/dev/null 2>"$work/check.err" ||
      { echo "bench/floor: $side $row failed:" >&2; cat "$work/check.err" >&2; exit 1; }
  done
done
for side in tool_cmd minimal_cmd; do
  # shellcheck disable=SC2046
  if env -u SSL_CERT_DIR SSL_CERT_FILE="$system_bundle" $($side file) <"$work/event.json" >/dev/null 2>&1; then
    echo "bench/floor: $side accepted the server without trusting its root" >&2
    exit 1
  fi
done

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "tool: $tool"
  echo "machine: $(nproc) cores, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)"
  echo "openssl: $(openssl version)"
  echo "pairs per row: $pairs"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/about.txt"

for row in "${rows[@]}"; do
  echo "bench/floor: $row" >&2
  # shellcheck disable=SC2046
  in_row "$row" "$work/launcher" "$pairs" "$work/event.json" $(tool_cmd "$row") -- $(minimal_cmd "$row") \
    >"$results/pairs-$row.txt"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/about.txt"

if [ "$callgrind" = 1 ]; then
  for row in "${rows[@]}"; do
    for side in tool minimal; do
      # shellcheck disable=SC2046
      in_row "$row" valgrind --tool=callgrind --callgrind-out-file="$results/callgrind-$row-$side.out" \
        $(${side}_cmd "$row") <"$work/event.json" >/dev/null 2>"$results/callgrind-$row-$side.err"
    done
  done
fi

python3 - "$results" "${rows[@]}" <<'PY' | tee "$results/summary.txt"
import os, re, statistics, sys
results, rows = sys.argv[1], sys.argv[2:]
def instructions(row, side):
    path = os.path.join(results, f"callgrind-{row}-{side}.out")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    return None
print(f"{'row':10} {'tool CPU':>9} {'min CPU':>9} {'ratio':>6} {'pairs p25-p75':>14} {'tool wall':>10} {'min wall':>9} {'wall ratio':>10} {'tool Ir':>8} {'min Ir':>8} {'Ir ratio':>8}")
for row in rows:
    pairs = [tuple(map(int, l.split())) for l in open(os.path.join(results, f"pairs-{row}.txt")) if l.strip()]
    ca, wa, cb, wb = (statistics.median(p[i] for p in pairs) for i in range(4))
    ratios = sorted(p[0] / p[2] for p in pairs if p[2] > 0)
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    ia, ib = instructions(row, "tool"), instructions(row, "minimal")
    ir = f"{ia / 1e6:7.2f}M {ib / 1e6:7.2f}M {ia / ib:8.2f}" if ia and ib else ""
    print(f"{row:10} {ca / 1000:7.2f}ms {cb / 1000:7.2f}ms {statistics.median(ratios):6.2f} {q[0]:6.2f}-{q[2]:<7.2f}"
          f" {wa / 1000:8.2f}ms {wb / 1000:7.2f}ms {wa / wb:10.2f} {ir}")
PY
echo "results: $results"
