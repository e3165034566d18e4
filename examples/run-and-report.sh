#!/usr/bin/env bash
# Runs a command, from cron or a CI step, and when it fails creates an event with the command,
# its exit status and the last lines of its output (standard output and standard error
# together). The output still reaches this script's standard output as it comes, and the
# script ends with the command's exit status, whether the report went through or not.
#
#   run-and-report.sh COMMAND [ARGUMENT ...]
#
# QUILLO_TAIL_LINES sets how many lines are sent (default 20). The settings, QUILLO_SERVER and
# QUILLO_PASSWORD (or QUILLO_TOKEN) among them, come from the environment or
# /etc/default/quillo-create-remote; see quillo-event.sh, which must sit next to this script.
# The event is sent with up to 3 retries (QUILLO_RETRY). With QUILLO_SPOOL_DIR set, a report
# the server did not take is kept there and delivered later, and the script says so.
#
# With --check-settings as its only argument it sends nothing: it prints the settings it would
# use and where they come from, and ends with 1 on what cannot work (see quillo-event.sh).
set -uo pipefail
. "$(dirname "$0")/quillo-event.sh"

if [ $# -eq 0 ]; then
    quillo_outcome="usage: $(basename "$0") COMMAND [ARGUMENT ...]"
    echo "$quillo_outcome" >&2
    exit 2
fi
# A settings file that cannot be read stops only the report, not the command.
quillo_load_settings || true
log=$(mktemp) || exit 1
quillo_temporary=$log

"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && exit 0

command_text=$(printf '%q ' "$@")
tail_text=$(tail -n "${QUILLO_TAIL_LINES:-20}" "$log")
report=0
# The id goes into the log file, now read: quillo_send runs in this shell (not in a command
# substitution), so that what it learns of a kept report (quillo_waiting) stays.
json_object command "${command_text% }" -n status "$status" host "$(uname -n)" output "$tail_text" |
    quillo_send >"$log" || report=$?
id=$(<"$log")
case $report in
0) quillo_outcome="exit status $status reported as event $id" ;;
75)
    if [ -n "$quillo_waiting" ]; then
        quillo_outcome="exit status $status kept in the spool, waiting on the operator: $quillo_waiting"
    else
        quillo_outcome="exit status $status kept in the spool, to be reported later"
    fi
    ;;
*) quillo_outcome="exit status $status could not be reported" ;;
esac
echo "run-and-report: $quillo_outcome" >&2
# The command's failure, for syslog: "run-and-report.sh: COMMAND: <the line above> (exit status N)".
quillo_outcome="${command_text% }: $quillo_outcome"
exit "$status"
