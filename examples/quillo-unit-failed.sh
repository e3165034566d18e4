#!/usr/bin/env bash
# Reports a failed systemd unit: creates an event with the unit's name, its result (such as
# exit-code, signal or timeout), the host and the last lines of its journal. Started by
# quillo-unit-failed@.service, which a unit names in OnFailure=.
#
#   quillo-unit-failed.sh UNIT
#
# QUILLO_JOURNAL_LINES sets how many journal lines are sent (default 20). QUILLO_SERVER and
# QUILLO_PASSWORD (or QUILLO_TOKEN) come from the environment (the service's EnvironmentFile);
# see quillo-event.sh, which must sit next to this script.
set -euo pipefail
. "$(dirname "$0")/quillo-event.sh"

if [ $# -ne 1 ]; then
    echo "usage: $(basename "$0") UNIT" >&2
    exit 2
fi
unit=$1
result=$(systemctl show --property=Result --value -- "$unit")
journal=$(journalctl --unit="$unit" --lines="${QUILLO_JOURNAL_LINES:-20}" --no-pager --output=short-iso)
json_object unit "$unit" result "$result" host "$(uname -n)" journal "$journal" | quillo_send -retry 3
