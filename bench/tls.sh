#!/usr/bin/env bash
# The cost of certificate verification, run by hand (never in CI): the tool's login + event over
# https with verification on, against the same run with -v=false and against a curl script that
# trusts the same bundle, all against the stand-in server on 127.0.0.1.
#
#   bench/tls.sh [--tool TOOL] [--stub STUB] [--baseline TOOL] [--rounds N] [--runs N]
#                [--warmup N] [--results DIR]
#
# TOOL and STUB default to the optimised build that bench/run.sh makes (build-bench/), which calls
# this script after its own cases. The server's certificate is signed by a private root made in a
# temporary folder; that root is trusted in three ways, each in the environment of its own runs:
#   bundle     SSL_CERT_FILE = the system bundle with the root appended (SSL_CERT_DIR unset)
#   directory  SSL_CERT_DIR  = a hashed copy of the system directory with the root added
#              (SSL_CERT_FILE unset)
#   both       SSL_CERT_FILE = that bundle, SSL_CERT_DIR = the system directory (how these
#              machines are set up)
# and compared with the same run with -v=false and neither variable set. curl runs the same two
# requests with --cacert and the same bundle, and with -k.
# --baseline TOOL measures another build in the same rounds. Results (hyperfine exports,
# summary.json) go to DIR, by default build-bench/bench-results/<time>-tls/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

rounds=5
runs=30
warmup=5
tool=build-bench/quillo-create-remote
stub=build-bench/tools/stub-server/quillo-stub-server
baseline=
results=
while [ $# -gt 0 ]; do
  case $1 in
    --tool) tool=$2; shift 2 ;;
    --stub) stub=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    *) echo "bench/tls: unknown argument $1" >&2; exit 2 ;;
  esac
done
for binary in "$tool" "$stub"; do
  [ -x "$binary" ] || { echo "bench/tls: $binary is missing (run bench/run.sh, or give --tool and --stub)" >&2; exit 1; }
done
tool=$(realpath "$tool")
stub=$(realpath "$stub")
[ -n "$results" ] || results=$(dirname "$tool")/bench-results/$(date +%Y%m%dT%H%M%S)-tls
mkdir -p "$results"
results=$(realpath "$results")
system_bundle=/etc/ssl/certs/ca-certificates.crt
system_dir=/etc/ssl/certs
python=/usr/bin/python3

# The work folder, the background servers and their clean-up at exit, $password and $event_json.
source "$repo/bench/servers.sh"

# A private root and a leaf for 127.0.0.1 that it signs.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Bench Root CA" \
  -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/leaf.key" -out "$work/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:false\nextendedKeyUsage=serverAuth\n' >"$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null
cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"
mkdir "$work/certs"
find "$system_dir" -maxdepth 1 ! -type d -exec cp -P -t "$work/certs" {} +
cp "$work/ca.pem" "$work/certs/bench-root.pem"
ln -s bench-root.pem "$work/certs/$(openssl x509 -noout -subject_hash -in "$work/ca.pem").0"

start_server stub "$stub" --listen 127.0.0.1:0 --password "$password" --token tok \
  --tls-cert "$work/leaf.pem" --tls-key "$work/leaf.key"
url=$(base_url stub)
[ -n "$url" ] || { echo "bench/tls: no server address" >&2; exit 1; }

curl_script curl-bundle "$url" --cacert "$work/bundle.pem"
curl_script curl-off "$url" -k

# Each group runs under its own trust-root environment: "-" unsets a variable.
groups=(off bundle directory both)
declare -A group_file=([off]=- [bundle]=$work/bundle.pem [directory]=- [both]=$work/bundle.pem)
declare -A group_dir=([off]=- [bundle]=- [directory]=$work/certs [both]=$system_dir)
declare -A group_names=()
declare -A commands=()
add_tool() {  # prefix, binary
  local run="$2 -s $url -p $password"
  commands[$1-tls-off]="$run -v=false n=1 name=bench"
  commands[$1-tls-bundle]="$run n=1 name=bench"
  commands[$1-tls-directory]="$run n=1 name=bench"
  commands[$1-tls-both]="$run n=1 name=bench"
  for group in "${groups[@]}"; do group_names[$group]+=" $1-tls-$group"; done
}
add_tool tool "$tool"
[ -z "$baseline" ] || add_tool base "$baseline"
commands[curl-bundle]=$work/curl-bundle.sh
commands[curl-off]=$work/curl-off.sh
group_names[bundle]+=" curl-bundle"
group_names[off]+=" curl-off"

in_group() {  # group, command...
  local group=$1 file dir
  shift
  file=${group_file[$group]}
  dir=${group_dir[$group]}
  local env_args=(-u SSL_CERT_FILE -u SSL_CERT_DIR)
  [ "$file" = - ] || env_args+=("SSL_CERT_FILE=$file")
  [ "$dir" = - ] || env_args+=("SSL_CERT_DIR=$dir")
  env "${env_args[@]}" "$@"
}

# Every command must succeed, and the verified ones must really verify: the same run against a
# server whose root is not trusted has to fail.
for group in "${groups[@]}"; do
  for name in ${group_names[$group]}; do check_once "$name" in_group "$group" ${commands[$name]}; done
done
if env -u SSL_CERT_FILE -u SSL_CERT_DIR "$tool" -s "$url" -p "$password" n=1 name=bench </dev/null >/dev/null 2>&1; then
  echo "bench/tls: the tool accepted the server without trusting its root" >&2
  exit 1
fi

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "tool: $tool"
  [ -z "$baseline" ] || echo "baseline: $baseline"
  echo "bundle: $(grep -c 'BEGIN CERTIFICATE' "$work/bundle.pem") certificates, $(stat -c %s "$work/bundle.pem") bytes"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "hyperfine: $rounds rounds x ($warmup warmup + $runs runs) per command, -N (no shell)"
} | tee "$results/about.txt"

for round in $(seq "$rounds"); do
  echo "bench/tls: round $round of $rounds" >&2
  for group in $(round_order "$round" "${groups[@]}"); do
    args=()
    for name in ${group_names[$group]}; do args+=(-n "$name" "${commands[$name]}"); done
    in_group "$group" hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
      --export-json "$results/round-$round-$group.json" "${args[@]}" >"$results/round-$round-$group.txt" 2>&1
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/about.txt"

echo
"$python" "$repo/bench/summarize.py" "$results" "$repo/bench/tls_pairs.json"
echo
echo "results: $results"
