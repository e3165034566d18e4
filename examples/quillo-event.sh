# Shared by the example scripts: builds an event as JSON and sends it with quillo-create-remote.
# Source it from the script's own folder:  . "$(dirname "$0")/quillo-event.sh"
#
# Settings come from the environment, never from arguments, so that no secret shows up in the
# process list:
#   QUILLO_SERVER        base URL of the server (the tool's default when unset)
#   QUILLO_USER          user name (the tool's default, rask, when unset)
#   QUILLO_PASSWORD      password for the form login (read by quillo-create-remote itself)
#   QUILLO_TOKEN         shared token instead of the password (read by quillo-create-remote itself)
#   QUILLO_TOKEN_SCRIPT  the token script for QUILLO_TOKEN (the tool's default when unset)

# json_string TEXT: TEXT as a JSON string, double quotes included. Backslashes, double quotes
# and every control character are escaped, so any text, line breaks included, stays one string.
json_string() {
    local LC_ALL=C s=$1 c hex
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//$'\n'/\\n}
    s=${s//$'\r'/\\r}
    s=${s//$'\t'/\\t}
    for hex in 01 02 03 04 05 06 07 08 0b 0c 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f; do
        printf -v c "\\x$hex"
        s=${s//"$c"/\\u00$hex}
    done
    printf '"%s"' "$s"
}

# json_object [-n] KEY VALUE ...: an object of the given members, in order. VALUE is a string,
# or with -n before the pair a whole number (checked: digits with an optional minus sign).
json_object() {
    local sep= number
    printf '{'
    while [ $# -gt 0 ]; do
        number=
        if [ "$1" = -n ]; then
            number=1
            shift
        fi
        [ $# -ge 2 ] || { echo "json_object: a key without a value" >&2; return 1; }
        printf '%s%s:' "$sep" "$(json_string "$1")"
        if [ -n "$number" ]; then
            [[ $2 =~ ^-?[0-9]+$ ]] || { echo "json_object: not a whole number: $2" >&2; return 1; }
            printf '%s' "$2"
        else
            json_string "$2"
        fi
        sep=,
        shift 2
    done
    printf '}\n'
}

# quillo_send [OPTION ...]: sends the JSON event on standard input; the new id goes to standard
# output. Extra options (such as -retry 3) go to quillo-create-remote.
quillo_send() {
    local -a args=(-q=false)
    [ -z "${QUILLO_SERVER:-}" ] || args+=(-s "$QUILLO_SERVER")
    [ -z "${QUILLO_USER:-}" ] || args+=(-u "$QUILLO_USER")
    [ -z "${QUILLO_TOKEN_SCRIPT:-}" ] || args+=(-path "$QUILLO_TOKEN_SCRIPT")
    quillo-create-remote "${args[@]}" "$@"
}
