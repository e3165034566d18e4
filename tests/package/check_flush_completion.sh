#!/usr/bin/env bash
# Checks the bash and zsh completions of quillo-spool-flush. The bash function is called the way
# bash calls it, with COMP_WORDS split at the given word breaks (by default "--dir=x" arrives as
# "--dir" "=" "x"); the zsh function is loaded from fpath with the completion builtins replaced
# by functions that print what would be offered (file and message completion print a marker).
# Usage: check_flush_completion.sh <bash completion file> <zsh completion file>
set -uo pipefail

bash_file=$(realpath -e "${1:?usage: check_flush_completion.sh <bash file> <zsh file>}") || exit 1
zsh_file=$(realpath -e "${2:?usage: check_flush_completion.sh <bash file> <zsh file>}") || exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/spool" "$scratch/spare"
touch "$scratch/spool-file"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

source "$(dirname "$0")/completion_harness.sh"
# bash's default word breaks: blank, tab, newline and "'><=;|&(:
default_breaks=$' \t\n"\'><=;|&(:'

# bash_expect "<description>" "<expected replies, one per line>" word...
# The last word is the one under the cursor; BREAKS overrides the word breaks.
bash_expect() {
    local what=$1 want=$2 got
    shift 2
    got=$(cd "$scratch" && bash_offers "$bash_file" _quillo_spool_flush "${BREAKS-$default_breaks}" "$@")
    [ "$got" = "$want" ] || fail "bash: $what: got [$got], want [$want]"
}

bash_expect "every option" $'--check\n--critical\n--dir\n--help\n--list\n--log-level\n--max\n--quiet\n--time-limit\n--version\n--warning\n-d\n-h\n-q' quillo-spool-flush ""
bash_expect "long options by prefix" $'--max' quillo-spool-flush --m
bash_expect "directories after --dir" $'spare\nspool' quillo-spool-flush --dir sp
bash_expect "directories after --dir=" $'spare\nspool' quillo-spool-flush --dir = sp
BREAKS=$' \t\n' bash_expect "whole word replaced when = does not break words" "--dir=spool" quillo-spool-flush --dir=spoo
bash_expect "levels after -d" $'1\n2\n3\n4\n5\n6' quillo-spool-flush -d ""
bash_expect "levels after --log-level=" "3" quillo-spool-flush --log-level = 3
bash_expect "nothing after --max" "" quillo-spool-flush --max ""
bash_expect "nothing after --time-limit" "" quillo-spool-flush --time-limit ""
bash_expect "long options by prefix: --t" "--time-limit" quillo-spool-flush --t
bash_expect "long options by prefix: --c" $'--check\n--critical' quillo-spool-flush --c
bash_expect "nothing after --warning" "" quillo-spool-flush --check --warning ""
bash_expect "nothing after --critical=" "" quillo-spool-flush --check --critical = ""
bash_expect "options after a threshold" "--list" quillo-spool-flush --warning 0 --li
bash_expect "options after a value" "--quiet" quillo-spool-flush --dir spool --qu
bash_expect "a value that looks like an option" $'spare\nspool' quillo-spool-flush --dir = spool --dir sp

if ! command -v zsh >/dev/null; then
    echo "zsh is not installed: zsh completion not checked"
else
    [ "$(basename "$zsh_file")" = _quillo-spool-flush ] || fail "the zsh file must be named _quillo-spool-flush"
    zsh_dir=$(dirname "$zsh_file")
    registered=$(zsh_registered "$zsh_dir" quillo-spool-flush)
    [ "$registered" = _quillo-spool-flush ] || fail "zsh: compinit does not register the function: [$registered]"

    # zsh_expect "<description>" "<expected offers, one per line>" word...
    zsh_expect() {
        local what=$1 want=$2 got
        shift 2
        got=$(zsh_offers "$zsh_dir" _quillo-spool-flush "$@")
        [ "$got" = "$want" ] || fail "zsh: $what: got [$got], want [$want]"
    }

    zsh_expect "every option" $'--check\n--critical\n--dir\n--help\n--list\n--log-level\n--max\n--quiet\n--time-limit\n--version\n--warning\n-d\n-h\n-q' quillo-spool-flush ""
    zsh_expect "long options by prefix" "--max" quillo-spool-flush --m
    zsh_expect "directories after --dir" "FILES(-/:sp)" quillo-spool-flush --dir sp
    zsh_expect "directories after --dir=" "FILES(-/:sp)" quillo-spool-flush --dir=sp
    zsh_expect "levels after -d" $'1\n2\n3\n4\n5\n6' quillo-spool-flush -d ""
    zsh_expect "levels after --log-level=" "3" quillo-spool-flush --log-level=3
    zsh_expect "a number after --max" "MESSAGE" quillo-spool-flush --max ""
    zsh_expect "a number after --time-limit" "MESSAGE" quillo-spool-flush --time-limit ""
    zsh_expect "a number after --warning" "MESSAGE" quillo-spool-flush --check --warning ""
    zsh_expect "a number after --critical=" "MESSAGE" quillo-spool-flush --check --critical=""
    zsh_expect "long options by prefix: --c" $'--check\n--critical' quillo-spool-flush --c
    zsh_expect "options after a value" "--quiet" quillo-spool-flush --dir spool --qu
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures flusher completion check(s) failed" >&2
    exit 1
fi
echo "flusher completion checks passed"
