#!/usr/bin/env bash
# Checks the zsh completion of quillo-create-remote: compinit registers it for the command, and
# its function, loaded from fpath the way compinit loads it, offers what it should for each
# command line. The completion builtins are replaced by functions that print what would be
# offered (file and message completion print a marker), so the check needs no terminal.
# Usage: check_zsh_completion.sh <completion file>
set -uo pipefail

file=$(realpath -e "${1:?usage: check_zsh_completion.sh <completion file>}") || exit 1
if ! command -v zsh >/dev/null; then
    echo "zsh is not installed: zsh completion not checked"
    exit 0
fi
dir=$(dirname "$file")
[ "$(basename "$file")" = _quillo-create-remote ] || { echo "FAIL: the file must be named _quillo-create-remote" >&2; exit 1; }

failures=0

source "$(dirname "$0")/completion_harness.sh"

registered=$(zsh_registered "$dir" quillo-create-remote)
if [ "$registered" != _quillo-create-remote ]; then
    echo "FAIL: compinit does not register the function for the command: [$registered]" >&2
    failures=$((failures + 1))
fi

# expect "<description>" "<expected offers, one per line>" word...
# The last word is the one under the cursor.
expect() {
    local what=$1 want=$2
    shift 2
    local got
    got=$(zsh_offers "$dir" _quillo-create-remote "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: $what: got [$got], want [$want]" >&2
        failures=$((failures + 1))
    fi
}

expect "option name by prefix" "-path" quillo-create-remote -pa
expect "single-dash names" "-retry" quillo-create-remote -re
expect "double-dash names" $'--v\n--version' quillo-create-remote --v
expect "all single-dash names" $'-d\n-h\n-help\n-p\n-path\n-q\n-retry\n-s\n-t\n-u\n-v\n-version' quillo-create-remote -
expect "all names on an empty word" $'-d\n-h\n-help\n-p\n-path\n-q\n-retry\n-s\n-t\n-u\n-v\n-version' quillo-create-remote ""
expect "boolean value after -q=" $'false\ntrue' quillo-create-remote -q=
expect "boolean value after -v=f" "false" quillo-create-remote -v=f
expect "boolean value after --version=t" "true" quillo-create-remote --version=t
expect "log levels after -d" $'1\n2\n3\n4\n5\n6' quillo-create-remote -d ""
expect "log levels after --d=" $'1\n2\n3\n4\n5\n6' quillo-create-remote --d=
expect "file after -path" "FILES(:dir/t)" quillo-create-remote -path dir/t
expect "file after -path=" "FILES(:dir/t)" quillo-create-remote -path=dir/t
expect "the word after -p is its value, not an option" "MESSAGE" quillo-create-remote -p -
expect "the word after -retry is its value" "MESSAGE" quillo-create-remote -retry ""
expect "options still complete after a value" "-path" quillo-create-remote -p secret -pa
expect "options complete after -q=false" "-path" quillo-create-remote -q=false -pa
expect "-q false ends option parsing" "" quillo-create-remote -q false -pa
expect "-- ends option parsing" "" quillo-create-remote -- -pa
expect "a lone - ends option parsing" "" quillo-create-remote - -pa
expect "event words end option parsing" "" quillo-create-remote title=x -pa
expect "nothing for event words" "" quillo-create-remote -q=false sev

if [ "$failures" -ne 0 ]; then
    echo "$failures zsh completion check(s) failed" >&2
    exit 1
fi
echo "zsh completion checks passed"
