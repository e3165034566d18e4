#!/usr/bin/env bash
# Checks the bash completion of quillo-create-remote by calling its completion function the way
# bash does, with COMP_WORDS split at the default word breaks (so "-q=f" arrives as "-q" "=" "f").
# Usage: check_completion.sh <completion file>
set -uo pipefail

file=$(realpath -e "${1:?usage: check_completion.sh <completion file>}") || exit 1
[ -f "$file" ] || { echo "FAIL: no completion file $file" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/dir"
touch "$scratch/dir/token.pl"

failures=0
# bash's default word breaks: blank, tab, newline and "'><=;|&(:
default_breaks=$' \t\n"\'><=;|&(:'

source "$(dirname "$0")/completion_harness.sh"

# expect "<description>" "<expected replies, one per line>" word...
# The last word is the one under the cursor.
expect() {
    local what=$1 want=$2
    shift 2
    local got
    got=$(cd "$scratch" && bash_offers "$file" _quillo_create_remote "${BREAKS-$default_breaks}" "$@")
    # printf of an empty list still prints one empty line.
    if [ "$got" != "$want" ]; then
        echo "FAIL: $what: got [$got], want [$want]" >&2
        failures=$((failures + 1))
    fi
}

expect "option name by prefix" "-path" quillo-create-remote -pa
expect "single-dash names" $'-retry' quillo-create-remote -re
expect "double-dash names" $'--v\n--version' quillo-create-remote --v
expect "all single-dash names" $'-d\n-h\n-help\n-p\n-path\n-q\n-retry\n-s\n-t\n-u\n-v\n-version' quillo-create-remote -
expect "boolean value after -q=" $'false\ntrue' quillo-create-remote -q =
expect "boolean value after -v=f" "false" quillo-create-remote -v = f
expect "boolean value after --version=t" "true" quillo-create-remote --version = t
expect "file after -path" "dir/token.pl" quillo-create-remote -path dir/t
expect "file after -path=" "dir/token.pl" quillo-create-remote -path = dir/t
expect "the word after -p is its value, not an option" "" quillo-create-remote -p -
expect "the word after -retry is its value" "" quillo-create-remote -retry ""
expect "log levels after -d" $'1\n2\n3\n4\n5\n6' quillo-create-remote -d ""
expect "log levels after --d by prefix" "3" quillo-create-remote --d 3
expect "log levels after -d=" $'1\n2\n3\n4\n5\n6' quillo-create-remote -d =
BREAKS=$' \t\n' expect "whole word replaced after -d= when = does not break words" "-d=5" quillo-create-remote -d=5
expect "options still complete after a value" "-path" quillo-create-remote -p secret -pa
expect "-q false ends option parsing" "" quillo-create-remote -q false -pa
expect "-- ends option parsing" "" quillo-create-remote -- -pa
expect "event words end option parsing" "" quillo-create-remote title = x -pa
BREAKS=$' \t\n' expect "whole word replaced when = does not break words" "-q=false" quillo-create-remote -q=f
expect "nothing for event words" "" quillo-create-remote -q = false sev

if [ "$failures" -ne 0 ]; then
    echo "$failures completion check(s) failed" >&2
    exit 1
fi
echo "completion checks passed"
