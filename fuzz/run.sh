#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 into build-fuzz/ and runs each for a while.
# Usage: fuzz/run.sh [seconds-per-target] [target ...]      (default: 60 seconds, every target)
# Environment: FUZZ_PARALLEL  targets run at once (default 2, one core each)
#              FUZZ_BUILD_DIR build folder (default build-fuzz; scripts/test.sh uses its sanitized
#                             build-asan, configured with QUILLO_FUZZ too)
#              FUZZ_BUILD_TYPE CMake build type (default RelWithDebInfo)
#              FUZZ_WORK_DIR  scratch folder for the growing corpora, findings and logs
#                             (default fuzz/corpus-run, which git ignores)
# The committed seeds in fuzz/corpus/<target>/ are copied to the scratch folder and never written.
# Exits non-zero when a target finds a crash, a leak, undefined behaviour or a failed check;
# the input that did it is left in the scratch folder as crash-*, leak-* or timeout-*.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(json_decode json_roundtrip flags event_args url cookie_jar http_response trust_store)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
parallel=${FUZZ_PARALLEL:-2}
build=${FUZZ_BUILD_DIR:-build-fuzz}
work=${FUZZ_WORK_DIR:-fuzz/corpus-run}

for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz: unknown target $t (known: ${all_targets[*]})" >&2; exit 2; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${FUZZ_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQUILLO_FUZZ=ON >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/#/fuzz_}"

symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0${symbolizer:+:external_symbolizer_path=$symbolizer}}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}}

# Inputs of the JSON targets may be long enough to nest past the depth limit.
declare -A extra=([json_decode]="-max_len=32768" [json_roundtrip]="-max_len=32768")
# A chain and a bundle of a few certificates each.
extra[trust_store]="-max_len=32768"

mkdir -p "$work"
work=$(cd "$work" && pwd)
binaries=$(cd "$build/fuzz" && pwd)

run_one() {
  local t=$1 corpus="$work/$t" log="$work/$t.log"
  mkdir -p "$corpus" "$work/$t-findings"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  local args=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$work/$t-findings/")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  # shellcheck disable=SC2206
  args+=(${extra[$t]:-})
  if "$binaries/fuzz_$t" "${args[@]}" "$corpus" >"$log" 2>&1; then
    echo "ok" >"$work/$t.result"
  else
    echo "FAILED" >"$work/$t.result"
  fi
}

echo "fuzz: ${targets[*]} for ${seconds}s each, $parallel at a time; work in $work" >&2
running=0
for t in "${targets[@]}"; do
  rm -f "$work/$t.result"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
passed=0
failed=0
printf '%-16s %-7s %14s %10s\n' target result runs exec/s
for t in "${targets[@]}"; do
  log="$work/$t.log"
  result=$(cat "$work/$t.result" 2>/dev/null || echo FAILED)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-16s %-7s %14s %10s\n' "$t" "$result" "${runs:--}" "${rate:--}"
  if [ "$result" = ok ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    status=1
    echo "---- $t: last lines of $log" >&2
    tail -n 60 "$log" >&2
    ls "$work/$t-findings" >&2 || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
