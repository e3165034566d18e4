#!/usr/bin/env bash
# What a process start costs on this machine, step by step: CPU time (perf stat task-clock, user
# plus system, children included) and page faults of empty programs that add one kind of work
# at a time, next to the tool's -version. Run by hand after bench/run.sh (it uses the tool in
# build-bench/). Usage: bench/startup_ladder.sh [TOOL ...]   (extra tool binaries to compare)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v perf >/dev/null || { echo "startup_ladder: needs perf (linux-perf)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int main(void) { return 0; }\n' >"$work/empty.c"
printf '#include <string>\nint main(int argc, char** argv) { std::string s(argv[0]); return s.size() == 1 && argc > 5; }\n' >"$work/empty.cpp"
gcc -O2 "$work/empty.c" -o "$work/c"
gcc -O2 "$work/empty.c" -o "$work/c+libz" -Wl,--no-as-needed -lz
gcc -O2 "$work/empty.c" -o "$work/c+libcrypto" -Wl,--no-as-needed -lcrypto
gcc -O2 "$work/empty.c" -o "$work/c+libssl+libcrypto" -Wl,--no-as-needed -lssl -lcrypto
g++ -O2 "$work/empty.cpp" -o "$work/c++ (libstdc++ shared)"
g++ -O2 "$work/empty.cpp" -o "$work/c++ (libstdc++ static)" -static-libstdc++ -static-libgcc

programs=(/bin/true "$work/c" "$work/c+libz" "$work/c+libcrypto" "$work/c+libssl+libcrypto"
  "$work/c++ (libstdc++ shared)" "$work/c++ (libstdc++ static)" "$PWD/build-bench/quillo-create-remote")
for extra in "$@"; do programs+=("$(realpath "$extra")"); done

# Five passes over all programs, 40 runs each; the median of the five means.
declare -A clock faults
for pass in 1 2 3 4 5; do
  for p in "${programs[@]}"; do
    args=()
    case $p in *quillo-create-remote*|*tool*) args=(-version) ;; esac
    out=$(perf stat -x, -r 40 -e task-clock,page-faults "$p" "${args[@]}" 2>&1 >/dev/null)
    clock[$p]+="$(awk -F, '$3 == "task-clock" {print $1}' <<<"$out") "
    faults[$p]+="$(awk -F, '$3 == "page-faults" {print $1}' <<<"$out") "
  done
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
printf '%-44s %10s %8s\n' program "CPU ms" faults
for p in "${programs[@]}"; do
  name=${p#"$work/"}
  case $p in *quillo-create-remote*|*tool*) name="$p -version" ;; esac
  printf '%-44s %10.2f %8s\n' "${name/#$PWD\//}" "$(median <<<"${clock[$p]}")" "$(median <<<"${faults[$p]}")"
done
