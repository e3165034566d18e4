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
#                        quillo-spool-flush, or once the operator mends what it waits on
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
# QUILLO_SETTINGS must be there, and a file that is there must be readable: one this user may not
# read stops the script with 1, nothing sent or kept, rather than leaving the built-in defaults
# (a plain-http server on localhost) in place of its server, secret and spool. A QUILLO_SERVER
# holding a blank, # or ? stops it likewise, and so does a user without a spool of its own whom
# the file sends to another user's spool (see quillo_pick_spool).
#
# A script that sources this file and was started with --check-settings as its only argument
# sends nothing: it prints the settings it would use, where each came from (secrets masked),
# the tool, the login and the spool, and ends with 1 after saying what cannot work, a token
# script quillo-spool-flush would not run and a spool this user cannot use among them (see
# quillo_check_settings). It does not try the login: the tool cannot log in without an event.

# The last command of a pipeline runs in the script's own shell (json_object ... | quillo_notify),
# so that what quillo_notify learns (quillo_outcome) reaches the EXIT trap.
shopt -s lastpipe

# quillo_outcome: the last thing the script said about a run that did not end with 0; the EXIT
# trap sends it to syslog.
quillo_outcome=

# quillo_syslog_outcome STATUS: a run that did not end with 0 leaves one line in syslog (tag
# quillo-create-remote), so that a daemon that drops its programs' standard error (monit, for
# one) still leaves a trace: "<script>: <outcome> (exit status N)". 75 is a warning when the
# event will be delivered later, an error when it waits on the operator (quillo_waiting), as
# is anything else. Without logger, or without a syslog socket, nothing.
quillo_syslog_outcome() {
    local status=$1 priority=user.err
    [ "$status" -ne 0 ] || return 0
    [ "$status" -ne 75 ] || [ -n "$quillo_waiting" ] || priority=user.warning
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

# quillo_fail TEXT ...: says TEXT on standard error, and keeps it as the run's outcome for syslog.
quillo_fail() {
    quillo_outcome=$*
    echo "$(basename "$0"): $quillo_outcome" >&2
}

# quillo_unreadable FILE: prints why FILE cannot be read, in the system's words ("No such file or
# directory", "Permission denied", "Is a directory"); fails, printing nothing, when it can be.
quillo_unreadable() {
    local why
    if [ -d "$1" ]; then
        echo "Is a directory"
        return 0
    fi
    why=$(LC_ALL=C; exec 2>&1; : <"$1") && return 1
    echo "${why##*: }"
}

# quillo_pick_spool SPOOL_IN_ENVIRONMENT: a daemon's user with a spool of its own keeps its events
# there, not in the settings file's (root's) spool, which it may not write:
# quillo-spool-flush@USER.timer makes quillo_user_spools/USER, owned by USER, and flushes it as
# USER. QUILLO_SPOOL_DIR in the environment (SPOOL_IN_ENVIRONMENT is yes) still wins. A user
# without a spool of its own whom the settings file sends to another user's spool stops here:
# the tool would refuse that spool and lose the event, while its owner's checks say all is well.
quillo_user_spools=/var/lib/quillo-create-remote
quillo_pick_spool() {
    local user own spool=${QUILLO_SPOOL_DIR:-}
    [ "$1" != yes ] || return 0
    user=$(id -un)
    own=$quillo_user_spools/$user
    if [ -d "$own" ] && [ -O "$own" ] && [ ! -L "$own" ]; then
        export QUILLO_SPOOL_DIR=$own
        quillo_setting_origin[QUILLO_SPOOL_DIR]="$user's own spool"
        return 0
    fi
    [ -n "$spool" ] && [ -e "$spool" ] && [ ! -O "$spool" ] || return 0
    quillo_fail "$user has no spool of its own ($own, which quillo-spool-flush@$user.timer makes)" \
        "and the settings file's spool $spool belongs to another user; nothing was sent or kept"
    return 1
}

# quillo_check_server ORIGIN: a base URL holds no blank, # or ?. One that does is a setting gone
# wrong, most often a comment after the value, which the settings file keeps as part of it
# (QUILLO_SERVER=http://h/zarn   # ours): the tool would post to a path made of it
# (/zarn%20%20%20), so it is refused. The value is not repeated: it may hold a password.
quillo_check_server() {
    local LC_ALL=C
    case ${QUILLO_SERVER:-} in
    *[[:space:][:cntrl:]\#?]*) ;;
    *) return 0 ;;
    esac
    quillo_fail "QUILLO_SERVER in $1 is not a base URL: it holds a blank, # or ?" \
        "(a comment goes on a line of its own); nothing was sent or kept"
    return 1
}

# quillo_load_settings: exports the settings that the environment does not set from the
# settings file, once per script, and checks them. Fails, with a message, when the settings file
# is there but cannot be read (or is missing where QUILLO_SETTINGS names it): the built-in
# defaults stand in for no file, never for one this user may not read, whose server and spool
# they would replace. Fails likewise on a spool or server the tool must not be given (above).
# quillo_send calls it; a script calls it itself to read a setting of its own (such as
# QUILLO_TAIL_LINES) from the file.
quillo_settings_loaded=  # empty, yes or failed
quillo_default_settings=/etc/default/quillo-create-remote
# Where each setting that the environment did not set came from: the settings file, or for
# QUILLO_SPOOL_DIR the user's own spool. And the settings file looked at, and whether it was read.
declare -A quillo_setting_origin=()
quillo_settings_file=
quillo_settings_read=
quillo_load_settings() {
    local file=${QUILLO_SETTINGS:-$quillo_default_settings} named="" why name
    local spool_in_environment=${QUILLO_SPOOL_DIR+yes} server_origin="the environment"
    [ "$quillo_settings_loaded" != yes ] || return 0
    [ "$quillo_settings_loaded" != failed ] || return 1
    quillo_settings_loaded=failed
    [ -z "${QUILLO_SETTINGS:-}" ] || named=" (named by QUILLO_SETTINGS)"
    quillo_settings_file=$file
    if why=$(quillo_unreadable "$file"); then
        if [ "$why" != "No such file or directory" ]; then
            quillo_fail "cannot read the settings file $file$named as user $(id -un): $why; nothing was sent or kept"
            return 1
        elif [ -n "$named" ]; then
            quillo_fail "cannot read the settings file $file$named"
            return 1
        fi
    else
        [ -n "${QUILLO_SERVER+set}" ] || server_origin=$file
        quillo_settings_read=yes
        quillo_parse_settings "$file"
        for name in "${!quillo_file_settings[@]}"; do
            [[ $name == QUILLO_* && $name != QUILLO_SETTINGS ]] || continue
            [ -z "${!name+set}" ] || continue
            export "$name=${quillo_file_settings[$name]}"
            quillo_setting_origin[$name]=$file
        done
    fi
    quillo_pick_spool "$spool_in_environment" || return 1
    quillo_check_server "$server_origin" || return 1
    quillo_settings_loaded=yes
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
# After 75, quillo_waiting holds what the operator must mend before the event can go, when the
# tool named it (waiting="..."), and is empty when it waits for the server alone.
quillo_waiting=
quillo_send() {
    local tool status=0 errors line waiting=' waiting=("([^"\\]|\\.)*"|[^ "]+)$'
    quillo_load_settings || return 1
    tool=${QUILLO_TOOL:-quillo-create-remote}
    if ! command -v "$tool" >/dev/null; then
        quillo_fail "$tool not found (PATH=$PATH); install it or name it in QUILLO_TOOL"
        return 1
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
    # The event kept, or an entry it was kept behind, waits on the operator: the record says
    # why in its last field, quoted as the tool quotes it (\" and \\ inside, which stay). Only
    # a line's last field counts: a server's text quoted inside another field cannot end a line.
    if [ "$status" -eq 75 ]; then
        while IFS= read -r line; do
            [[ $line =~ $waiting ]] || continue
            quillo_waiting=${BASH_REMATCH[1]}
            [[ $quillo_waiting != \"* ]] || quillo_waiting=${quillo_waiting:1:-1}
            break
        done <<<"$errors"
    fi
    return "$status"
}

# quillo_notify: quillo_send for a notification; says on standard error, and in syslog, that
# the event was kept in the spool rather than delivered, and what it waits for; returns the same
# status.
quillo_notify() {
    local status=0
    quillo_send "$@" || status=$?
    if [ "$status" -eq 75 ]; then
        if [ -n "$quillo_waiting" ]; then
            quillo_outcome="the event is kept in ${QUILLO_SPOOL_DIR:-the spool}, waiting on the operator: $quillo_waiting"
        else
            quillo_outcome="the server did not take the event; it is kept in ${QUILLO_SPOOL_DIR:-the spool} and will be delivered later"
        fi
        echo "$(basename "$0"): $quillo_outcome (exit status 75)" >&2
    fi
    return "$status"
}

# quillo_untrusted_program PROGRAM: prints why quillo-spool-flush would not run the token script
# PROGRAM; fails, printing nothing, when it would. The tool keeps the script's absolute path
# with an event (a bare name as found on PATH, a relative one joined to the working folder),
# and the flusher runs only a regular file that, like every folder above it (links resolved),
# belongs to root or this user and is writable by nobody else.
quillo_untrusted_program() {
    local program=$1 at owner mode me
    me=$(id -u)
    if [[ $program != */* ]]; then
        program=$(command -v -- "$program") || { echo "$1 is not found on PATH"; return 0; }
    fi
    [[ $program == /* ]] || program=$PWD/$program
    at=$(realpath -e -- "$program" 2>&1) || { echo "$program: ${at##*: }"; return 0; }
    [ -f "$at" ] || { echo "$at is not a regular file"; return 0; }
    while :; do
        read -r owner mode < <(stat -c '%u %a' -- "$at")
        if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
            echo "$at is owned by uid $owner, neither root nor this user (uid $me)"
            return 0
        fi
        if (((8#$mode & 8#022) != 0)); then
            printf '%s is writable by group or others (mode %04o)\n' "$at" "$((8#$mode))"
            return 0
        fi
        [ "$at" != / ] || return 1
        at=${at%/*}
        at=${at:-/}
    done
}

# quillo_spool_problem SPOOL: prints why this user's tool could not keep an event in SPOOL, or
# quillo-spool-flush could not deliver it from there; fails, printing nothing, when both can.
# A spool that is not there yet is made by the tool (mode 0700), where this user may write.
quillo_spool_problem() {
    local spool=$1 mode parent
    if [ -L "$spool" ]; then
        echo "it is a symbolic link, which quillo-spool-flush refuses"
    elif [ -e "$spool" ] && [ ! -d "$spool" ]; then
        echo "it is not a folder"
    elif [ -d "$spool" ] && [ ! -O "$spool" ]; then
        echo "it belongs to another user"
    elif [ -d "$spool" ]; then
        mode=$(stat -c %a -- "$spool")
        if (((8#$mode & 8#022) != 0)); then
            printf 'it is writable by group or others (mode %04o)\n' "$((8#$mode))"
        elif [ ! -w "$spool" ] || [ ! -x "$spool" ]; then
            echo "$(id -un) cannot write there"
        else
            return 1
        fi
    else
        parent=$spool
        while [ ! -e "$parent" ]; do
            parent=$(dirname -- "$parent")
        done
        [ -d "$parent" ] && [ -w "$parent" ] && [ -x "$parent" ] && return 1
        echo "it is not there, and $(id -un) cannot make it in $parent"
    fi
    return 0
}

# quillo_check_settings: what an adapter started with --check-settings alone does instead of
# sending. Prints on standard output where the settings come from and, one a line, each
# setting as a run would use it (NAME=value), where it came from, secrets masked; then how the
# run would log in and the spool it would keep events in. Says on standard error what cannot
# work, as a run would, and what quillo-spool-flush would refuse later (the token script, the
# spool): returns 0 when nothing, else 1. Nothing is sent.
quillo_check_settings() {
    local status=0 name value origin why tool script spool_note
    local -A defaults=([QUILLO_SERVER]="http://localhost:8042/zarn (the tool's default)"
        [QUILLO_USER]="rask (the tool's default)"
        [QUILLO_TOKEN_SCRIPT]="/usr/local/zarn/bin/generate_auth_token.pl (the tool's default)"
        [QUILLO_RETRY]="3 (the adapters' default)"
        [QUILLO_TOOL]="quillo-create-remote (the default)")
    quillo_load_settings || return 1
    if [ -n "$quillo_settings_read" ]; then
        echo "settings file: $quillo_settings_file (read)"
    else
        echo "settings file: $quillo_settings_file (not there: none read)"
    fi
    for name in QUILLO_SERVER QUILLO_USER QUILLO_PASSWORD QUILLO_TOKEN QUILLO_TOKEN_SCRIPT QUILLO_RETRY \
        QUILLO_SPOOL_DIR QUILLO_TOOL; do
        if [ -z "${!name+set}" ]; then
            echo "$name=${defaults[$name]:-(not set)}"
            continue
        fi
        value=${!name}
        [[ $name != QUILLO_PASSWORD && $name != QUILLO_TOKEN || -z $value ]] || value="(set, not shown)"
        # A base URL may carry a user and password before its host.
        [[ $name != QUILLO_SERVER || ! $value =~ ^([^/]*//)[^/]*@(.*)$ ]] ||
            value="${BASH_REMATCH[1]}(not shown)@${BASH_REMATCH[2]}"
        origin=${quillo_setting_origin[$name]:-the environment}
        echo "$name=$value (from $origin)"
    done
    tool=${QUILLO_TOOL:-quillo-create-remote}
    if tool=$(command -v -- "$tool"); then
        echo "tool: $tool"
    else
        quillo_fail "${QUILLO_TOOL:-quillo-create-remote} not found (PATH=$PATH); install it or name it in QUILLO_TOOL"
        status=1
    fi
    if [ -n "${QUILLO_TOKEN:-}" ]; then
        script=${QUILLO_TOKEN_SCRIPT:-/usr/local/zarn/bin/generate_auth_token.pl}
        echo "login: none; each event carries the token script's output"
        if why=$(quillo_untrusted_program "$script"); then
            quillo_fail "the token script $script cannot be used: $why (quillo-spool-flush would not run it)"
            status=1
        fi
    else
        why="with QUILLO_PASSWORD"
        [ -n "${QUILLO_PASSWORD:-}" ] || why="with an empty password: neither QUILLO_PASSWORD nor QUILLO_TOKEN is set"
        echo "login: form login as ${QUILLO_USER:-rask} $why"
    fi
    if [ -z "${QUILLO_SPOOL_DIR:-}" ]; then
        echo "spool: none; an event the server does not take is lost (exit status 1)"
    elif why=$(quillo_spool_problem "$QUILLO_SPOOL_DIR"); then
        quillo_fail "the spool $QUILLO_SPOOL_DIR cannot be used by $(id -un): $why"
        status=1
    else
        spool_note=
        [ -d "$QUILLO_SPOOL_DIR" ] || spool_note=" (not there yet: the tool makes it)"
        echo "spool: $QUILLO_SPOOL_DIR, which $(id -un) can write$spool_note"
    fi
    return "$status"
}

# An adapter started with --check-settings alone (the words it was started with are those of
# this file too) checks its settings and ends there.
if [ "$#" -eq 1 ] && [ "$1" = --check-settings ]; then
    quillo_check_settings && exit 0
    exit 1
fi
