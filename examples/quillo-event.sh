# Shared by the example scripts: reads their settings, builds an event as JSON and sends it with
# quillo-create-remote. Source it from the script's own folder:  . "$(dirname "$0")/quillo-event.sh"
#
# Settings come from the environment, never from arguments, so that no secret shows up in the
# process list. A variable set in the environment (even empty) wins; a variable that is not set
# there is taken from the settings file, /etc/default/quillo-create-remote, or the file that
# QUILLO_SETTINGS names:
#   QUILLO_SERVER        base URL of the server (the tool's default when unset)
#   QUILLO_USER          user name (the tool's default, rask, when unset)
#   QUILLO_PASSWORD      password for the form login (read by quillo-create-remote itself)
#   QUILLO_TOKEN         shared token instead of the password (read by quillo-create-remote itself)
#   QUILLO_TOKEN_SCRIPT  the token script for QUILLO_TOKEN (the tool's default when unset)
#   QUILLO_RETRY         retries of a failed request, passed as -retry (default 3)
#   QUILLO_SPOOL_DIR     where the tool keeps an event it could not deliver (read by the tool
#                        itself); the run then ends with status 75: kept, delivered later by
#                        quillo-spool-flush
#   QUILLO_TOOL          the tool's path, when quillo-create-remote is not on PATH
#
# The settings file has one NAME=value per line, the way systemd's EnvironmentFile= reads it, so
# that a unit can name the same file: blank lines and lines starting with # are skipped, a value
# may stand in double or single quotes, nothing is expanded and no code runs. Only QUILLO_*
# names are taken. A missing default file is no error; a file named by QUILLO_SETTINGS must be
# readable.

# quillo_load_settings: exports the settings that the environment does not set from the
# settings file, once per script. Fails, with a message, only when QUILLO_SETTINGS names a file
# it cannot read. quillo_send calls it; a script calls it itself to read a setting of its own
# (such as QUILLO_TAIL_LINES) from the file.
quillo_settings_loaded=  # empty, yes or failed
quillo_unreadable_settings=
quillo_load_settings() {
    local file=${QUILLO_SETTINGS:-/etc/default/quillo-create-remote} line name value number=0
    [ "$quillo_settings_loaded" != yes ] || return 0
    [ "$quillo_settings_loaded" != failed ] || return 1
    if [ ! -r "$file" ] || [ -d "$file" ]; then
        if [ -n "${QUILLO_SETTINGS:-}" ]; then
            echo "$(basename "$0"): cannot read the settings file $file (named by QUILLO_SETTINGS)" >&2
            quillo_settings_loaded=failed
            return 1
        fi
        # Kept for the hint in quillo_send: a default file this user may not read.
        [ ! -e "$file" ] || quillo_unreadable_settings=$file
        quillo_settings_loaded=yes
        return 0
    fi
    quillo_settings_loaded=yes
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        line=${line#"${line%%[![:space:]]*}"}
        line=${line%"${line##*[![:space:]]}"}
        case $line in
        '' | '#'* | ';'*) continue ;;
        esac
        name=${line%%=*}
        if [ "$name" = "$line" ] || ! [[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
            echo "$(basename "$0"): $file line $number is not NAME=value; ignored" >&2
            continue
        fi
        [[ $name == QUILLO_* && $name != QUILLO_SETTINGS ]] || continue
        [ -z "${!name+set}" ] || continue
        value=${line#*=}
        if [[ $value == \"*\" || $value == \'*\' ]] && [ ${#value} -ge 2 ]; then
            value=${value:1:${#value}-2}
        fi
        export "$name=$value"
    done <"$file"
}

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

# quillo_send [OPTION ...]: loads the settings, then sends the JSON event on standard input with
# -retry; the new id goes to standard output. Extra options go to quillo-create-remote. Returns
# the tool's exit status: 0 created, 75 kept in the spool (QUILLO_SPOOL_DIR), 1 failed.
quillo_send() {
    local tool
    quillo_load_settings || return 1
    tool=${QUILLO_TOOL:-quillo-create-remote}
    if ! command -v "$tool" >/dev/null; then
        echo "$(basename "$0"): $tool not found (PATH=$PATH); install it or name it in QUILLO_TOOL" >&2
        return 1
    fi
    if [ -n "$quillo_unreadable_settings" ] && [ -z "${QUILLO_PASSWORD:-}${QUILLO_TOKEN:-}" ]; then
        echo "$(basename "$0"): cannot read $quillo_unreadable_settings as user $(id -un)," \
            "so no password or token is set; give this user read access or set QUILLO_SETTINGS" >&2
    fi
    local -a args=(-q=false -retry "${QUILLO_RETRY:-3}")
    [ -z "${QUILLO_SERVER:-}" ] || args+=(-s "$QUILLO_SERVER")
    [ -z "${QUILLO_USER:-}" ] || args+=(-u "$QUILLO_USER")
    [ -z "${QUILLO_TOKEN_SCRIPT:-}" ] || args+=(-path "$QUILLO_TOKEN_SCRIPT")
    "$tool" "${args[@]}" "$@"
}

# quillo_notify: quillo_send for a notification; says so on standard error when the event was
# kept in the spool rather than delivered, and returns the same status.
quillo_notify() {
    local status=0
    quillo_send "$@" || status=$?
    if [ "$status" -eq 75 ]; then
        echo "$(basename "$0"): the server did not take the event; it is kept in ${QUILLO_SPOOL_DIR:-the spool}" \
            "and will be delivered later (exit status 75)" >&2
    fi
    return "$status"
}
