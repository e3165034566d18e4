#!/usr/bin/env bash
# Notification command for a monitoring system: creates one event with the host, service, state
# and plugin output of a notification, and prints the new event's id.
#
#   notify-event.sh HOST SERVICE STATE OUTPUT
#
# For example, as the command line of a service notification:
#   notify-event.sh "$HOSTNAME$" "$SERVICEDESC$" "$SERVICESTATE$" "$SERVICEOUTPUT$"
# (nagios-notify.sh is made for Nagios and Icinga, monit-notify.sh for monit). The settings,
# QUILLO_SERVER and QUILLO_PASSWORD (or QUILLO_TOKEN) among them, come from the environment or
# /etc/default/quillo-create-remote; see quillo-event.sh, which must sit next to this script.
# The event is sent with up to 3 retries (QUILLO_RETRY). Exit status: 0 sent, 75 kept in the
# spool (QUILLO_SPOOL_DIR) to be delivered later, 1 failed, 2 wrong arguments.
#
# With --check-settings as its only argument it sends nothing: it prints the settings it would
# use and where they come from, and ends with 1 on what cannot work (see quillo-event.sh).
set -euo pipefail
. "$(dirname "$0")/quillo-event.sh"

if [ $# -ne 4 ]; then
    quillo_outcome="usage: $(basename "$0") HOST SERVICE STATE OUTPUT"
    echo "$quillo_outcome" >&2
    exit 2
fi
json_object host "$1" service "$2" state "$3" output "$4" | quillo_notify
