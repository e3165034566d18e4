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
# The settings file is read exactly as systemd's EnvironmentFile= reads it, so that a unit can
# name the same file and both see the same values (QUILLO_PASSWORD=pa\ss is "pass" to both):
#   - blank lines are skipped; a line whose first non-blank character is # or ; is a comment,
#     and a comment ending in a backslash goes on over the next line;
#   - NAME=value: blanks around NAME and before the value are dropped; NAME is letters, digits
#     and _, not starting with a digit (any other line is reported and ignored); the last
#     assignment of a name wins;
#   - an unquoted value ends at the end of the line, trailing blanks dropped; a backslash takes
#     the next character as it is (\\ is one backslash, "pa\ss" is "pass") and a backslash at
#     the end of a line joins the next line to the value; # and quotes inside it are plain text;
#   - at the start of the value, or right after a closing quote, '...' takes everything up to
#     the next ' as it is (line breaks too), and "..." likewise up to the next unescaped ",
#     where \" \\ \` and \$ stand for the character, a backslash before a line break joins the
#     lines, and a backslash before any other character stays; quoted and unquoted pieces
#     join up: A="a b"c is "a bc";
#   - nothing is expanded ($HOME stays $HOME) and no code runs.
# Only QUILLO_* names are taken. A missing default file is no error; a file named by
# QUILLO_SETTINGS must be readable.

# The last command of a pipeline runs in the script's own shell (json_object ... | quillo_notify),
# so that what quillo_notify learns (quillo_outcome) reaches the EXIT trap.
shopt -s lastpipe

# quillo_outcome: the last thing the script said about a run that did not end with 0; the EXIT
# trap sends it to syslog.
quillo_outcome=

# quillo_syslog_outcome STATUS: a run that did not end with 0 leaves one line in syslog (tag
# quillo-create-remote), so that a daemon that drops its programs' standard error (monit, for
# one) still leaves a trace: "<script>: <outcome> (exit status N)". 75 (kept, delivered later)
# is a warning, anything else an error. Without logger, or without a syslog socket, nothing.
quillo_syslog_outcome() {
    local status=$1 priority=user.err
    [ "$status" -ne 0 ] || return 0
    [ "$status" -ne 75 ] || priority=user.warning
    command -v logger >/dev/null 2>&1 || return 0
    logger -t quillo-create-remote -p "$priority" -- \
        "$(basename "$0"): ${quillo_outcome:-failed} (exit status $status)" 2>/dev/null || true
}

# quillo_temporary: a file of the script's own, removed when it ends.
quillo_temporary=
trap 'quillo_exit_status=$?; [ -z "$quillo_temporary" ] || rm -f -- "$quillo_temporary"
quillo_syslog_outcome "$quillo_exit_status"' EXIT

# quillo_parse_settings FILE: the assignments of FILE, read by the rules above, into the
# associative array quillo_file_settings; a line that assigns nothing is reported.
declare -A quillo_file_settings=()
quillo_parse_settings() {
    local LC_ALL=C file=$1 text= c state=pre_key key= value= key_blank=-1 value_blank=-1 line=1 key_line=1 i
    IFS= read -r -d '' text <"$file" || true
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        case $state in
        pre_key)
            case $c in
            '#' | ';') state=comment ;;
            ' ' | $'\t' | $'\n' | $'\r') ;;
            *) state=key key=$c key_blank=-1 key_line=$line ;;
            esac
            ;;
        key)
            case $c in
            $'\n' | $'\r')
                state=pre_key
                quillo_settings_line "$file" "$key_line" "$key"
                ;;
            =) state=pre_value value= value_blank=-1 ;;
            ' ' | $'\t')
                [ "$key_blank" -ge 0 ] || key_blank=${#key}
                key+=$c
                ;;
            *) key_blank=-1 key+=$c ;;
            esac
            ;;
        pre_value)
            case $c in
            $'\n' | $'\r')
                state=pre_key
                quillo_settings_line "$file" "$key_line" "${key:0:key_blank < 0 ? ${#key} : key_blank}" "$value"
                ;;
            "'") state=single ;;
            '"') state=double ;;
            \\) state=value_escape ;;
            ' ' | $'\t') ;;
            *) state=value value+=$c ;;
            esac
            ;;
        value)
            case $c in
            $'\n' | $'\r')
                state=pre_key
                quillo_settings_line "$file" "$key_line" "${key:0:key_blank < 0 ? ${#key} : key_blank}" \
                    "${value:0:value_blank < 0 ? ${#value} : value_blank}"
                ;;
            \\) state=value_escape value_blank=-1 ;;
            ' ' | $'\t')
                [ "$value_blank" -ge 0 ] || value_blank=${#value}
                value+=$c
                ;;
            *) value_blank=-1 value+=$c ;;
            esac
            ;;
        value_escape)
            state=value
            [[ $c == [$'\n\r'] ]] || value+=$c
            ;;
        single)
            if [ "$c" = "'" ]; then state=pre_value; else value+=$c; fi
            ;;
        double)
            case $c in
            '"') state=pre_value ;;
            \\) state=double_escape ;;
            *) value+=$c ;;
            esac
            ;;
        double_escape)
            state=double
            case $c in
            '"' | \\ | '`' | '$') value+=$c ;;
            $'\n') ;;
            *) value+=\\$c ;;
            esac
            ;;
        comment)
            case $c in
            \\) state=comment_escape ;;
            $'\n' | $'\r') state=pre_key ;;
            esac
            ;;
        comment_escape) state=comment ;;
        esac
        [ "$c" != $'\n' ] || line=$((line + 1))
    done
    # The end of the file ends the last line, even inside quotes.
    [ "$state" != value ] || [ "$value_blank" -lt 0 ] || value=${value:0:value_blank}
    case $state in
    key) quillo_settings_line "$file" "$key_line" "$key" ;;
    pre_value | value | value_escape | single | double | double_escape)
        quillo_settings_line "$file" "$key_line" "${key:0:key_blank < 0 ? ${#key} : key_blank}" "$value"
        ;;
    esac
}

# quillo_settings_line FILE LINE NAME [VALUE]: one assignment, or without VALUE a line that
# assigns nothing.
quillo_settings_line() {
    if [ $# -lt 4 ] || ! [[ $3 =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
        echo "$(basename "$0"): $1 line $2 is not NAME=value; ignored" >&2
        return 0
    fi
    quillo_file_settings[$3]=$4
}

# quillo_pick_user_spool: a daemon's user with a spool of its own keeps its events there, not in
# the settings file's (root's) spool, which it may not write: quillo-spool-flush@USER.timer makes
# quillo_user_spools/USER, owned by USER, and flushes it as USER. QUILLO_SPOOL_DIR in the
# environment still wins.
quillo_user_spools=/var/lib/quillo-create-remote
quillo_pick_user_spool() {
    local own
    [ -z "${QUILLO_SPOOL_DIR+set}" ] || return 0
    own=$quillo_user_spools/$(id -un)
    [ -d "$own" ] && [ -O "$own" ] && [ ! -L "$own" ] || return 0
    export QUILLO_SPOOL_DIR=$own
}

# quillo_load_settings: exports the settings that the environment does not set from the
# settings file, once per script. Fails, with a message, only when QUILLO_SETTINGS names a file
# it cannot read. quillo_send calls it; a script calls it itself to read a setting of its own
# (such as QUILLO_TAIL_LINES) from the file.
quillo_settings_loaded=  # empty, yes or failed
quillo_unreadable_settings=
quillo_load_settings() {
    local file=${QUILLO_SETTINGS:-/etc/default/quillo-create-remote} name
    [ "$quillo_settings_loaded" != yes ] || return 0
    [ "$quillo_settings_loaded" != failed ] || return 1
    if [ ! -r "$file" ] || [ -d "$file" ]; then
        if [ -n "${QUILLO_SETTINGS:-}" ]; then
            quillo_outcome="cannot read the settings file $file (named by QUILLO_SETTINGS)"
            echo "$(basename "$0"): $quillo_outcome" >&2
            quillo_settings_loaded=failed
            return 1
        fi
        # Kept for the hint in quillo_send: a default file this user may not read.
        [ ! -e "$file" ] || quillo_unreadable_settings=$file
        quillo_settings_loaded=yes
        quillo_pick_user_spool
        return 0
    fi
    quillo_settings_loaded=yes
    quillo_pick_user_spool
    quillo_parse_settings "$file"
    for name in "${!quillo_file_settings[@]}"; do
        [[ $name == QUILLO_* && $name != QUILLO_SETTINGS ]] || continue
        [ -z "${!name+set}" ] || continue
        export "$name=${quillo_file_settings[$name]}"
    done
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
# the tool's exit status: 0 created, 75 kept in the spool (QUILLO_SPOOL_DIR), 1 failed. The
# tool's standard error is passed on when it ends, its last line kept as the run's outcome.
quillo_send() {
    local tool status=0 errors
    quillo_load_settings || return 1
    tool=${QUILLO_TOOL:-quillo-create-remote}
    if ! command -v "$tool" >/dev/null; then
        quillo_outcome="$tool not found (PATH=$PATH); install it or name it in QUILLO_TOOL"
        echo "$(basename "$0"): $quillo_outcome" >&2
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
    # Standard output goes straight on (fd 3); standard error is caught, then passed on whole.
    { errors=$("$tool" "${args[@]}" "$@" 2>&1 >&3 3>&-) || status=$?; } 3>&1
    [ -z "$errors" ] || printf '%s\n' "$errors" >&2
    if [ "$status" -ne 0 ]; then
        quillo_outcome="quillo-create-remote failed${errors:+: ${errors##*$'\n'}}"
    fi
    return "$status"
}

# quillo_notify: quillo_send for a notification; says so on standard error when the event was
# kept in the spool rather than delivered, and returns the same status.
quillo_notify() {
    local status=0
    quillo_send "$@" || status=$?
    if [ "$status" -eq 75 ]; then
        quillo_outcome="the server did not take the event; it is kept in ${QUILLO_SPOOL_DIR:-the spool} and will be delivered later"
        echo "$(basename "$0"): $quillo_outcome (exit status 75)" >&2
    fi
    return "$status"
}
