#!/usr/bin/env bash
# Notification program for monit: creates one event from the variables monit sets for a program
# that it starts with `exec`, and prints the new event's id. monit passes no arguments and keeps
# no quotes inside `exec "..."`, so the script takes none. In monitrc, for example:
#
#   check program disk with path "/usr/lib/nagios/plugins/check_disk -w 10% -c 5% -p /"
#       if status != 0 then exec "/usr/lib/quillo-create-remote/monit-notify.sh"
#       else if succeeded then exec "/usr/lib/quillo-create-remote/monit-notify.sh"
#   check process sshd with pidfile /run/sshd.pid
#       if does not exist then exec "/usr/lib/quillo-create-remote/monit-notify.sh"
#
# with this script and quillo-event.sh in /usr/lib/quillo-create-remote/ (where the package
# installs them, so that upgrades reach them) and the settings in
# /etc/default/quillo-create-remote (see quillo-event.sh). monit run as a daemon drops the
# standard error of what it starts: a run that did not end with 0 also leaves a line in syslog
# (tag quillo-create-remote). monit starts programs with its own
# environment; add a folder to PATH or set QUILLO_TOOL there when the tool is not found.
#
# The event's fields:
#   host            MONIT_HOST, the name monit gives this machine
#   service         MONIT_SERVICE, the name of the check
#   state           OK, WARNING, CRITICAL or UNKNOWN (below)
#   event           MONIT_EVENT, such as "Does not exist", "Status failed", "Exists"
#   output          MONIT_DESCRIPTION, such as "status failed (2) -- DISK CRITICAL - ..."
#   time            MONIT_DATE, monit's time of the event as it writes it
#   program_status  MONIT_PROGRAM_STATUS as a number: a `check program`'s exit status
# The state: for a status event of a `check program`, the program's exit status read the way
# monitoring plugins mean it (0 OK, 1 WARNING, 2 CRITICAL, anything else UNKNOWN); otherwise from
# the event: a recovery (succeeded, ok, recovery, not changed, Exists, Link up, Action done) is
# OK, a change (changed, Content match) is WARNING, a failure (failed, error, exceeded, matched,
# Does not exist, Does exist, Link down, Timeout, Invalid type) is CRITICAL, any other UNKNOWN.
#
# Exit status: 0 sent, 75 kept in the spool (QUILLO_SPOOL_DIR) to be delivered later, 1 failed,
# 2 not started by monit (no MONIT_EVENT).
#
# With --check-settings as its only argument it sends nothing: it prints the settings it would
# use and where they come from, and ends with 1 on what cannot work (see quillo-event.sh).
set -euo pipefail
. "$(dirname "$0")/quillo-event.sh"

if [ $# -ne 0 ] || [ -z "${MONIT_EVENT:-}" ]; then
    quillo_outcome="usage: $(basename "$0") (no arguments; started by monit's exec action, which sets MONIT_EVENT)"
    echo "$quillo_outcome" >&2
    exit 2
fi

# monit_state EVENT [PROGRAM_STATUS]
monit_state() {
    if [[ $1 == "Status "* && $2 =~ ^-?[0-9]+$ ]]; then
        case $2 in
        0) echo OK ;;
        1) echo WARNING ;;
        2) echo CRITICAL ;;
        *) echo UNKNOWN ;;
        esac
        return
    fi
    case $1 in
    *" succeeded" | *" ok" | *" recovery" | *" not changed" | Exists | "Link up" | "Action done") echo OK ;;
    *" changed" | "Content match" | "Content doesn't match") echo WARNING ;;
    *" failed" | *" error" | *" exceeded" | *" matched" | "Does not exist" | "Does exist" | "Link down" | Timeout | \
        "Invalid type") echo CRITICAL ;;
    *) echo UNKNOWN ;;
    esac
}

program_status=${MONIT_PROGRAM_STATUS:-}
fields=(host "${MONIT_HOST:-}" service "${MONIT_SERVICE:-}" state "$(monit_state "$MONIT_EVENT" "$program_status")"
    event "$MONIT_EVENT" output "${MONIT_DESCRIPTION:-}" time "${MONIT_DATE:-}")
[[ ! $program_status =~ ^-?[0-9]+$ ]] || fields+=(-n program_status "$program_status")
json_object "${fields[@]}" | quillo_notify
