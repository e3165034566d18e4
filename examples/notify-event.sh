#!/usr/bin/env bash
# Notification command for a monitoring system: creates one event with the host, service, state
# and plugin output of a notification, and prints the new event's id.
#
#   notify-event.sh HOST SERVICE STATE OUTPUT
#
# For example, as the command line of a service notification:
#   notify-event.sh "$HOSTNAME$" "$SERVICEDESC$" "$SERVICESTATE$" "$SERVICEOUTPUT$"
# with QUILLO_SERVER and QUILLO_PASSWORD (or QUILLO_TOKEN) in the command's environment; see
# quillo-event.sh, which must sit next to this script.
set -euo pipefail
. "$(dirname "$0")/quillo-event.sh"

if [ $# -ne 4 ]; then
    echo "usage: $(basename "$0") HOST SERVICE STATE OUTPUT" >&2
    exit 2
fi
json_object host "$1" service "$2" state "$3" output "$4" | quillo_send
