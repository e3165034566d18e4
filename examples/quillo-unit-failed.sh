#!/usr/bin/env bash
# Reports a failed systemd unit: creates an event with the unit's name, its result (such as
# exit-code, signal or timeout), the host and the last lines of its journal. Started by
# quillo-unit-failed@.service, which a unit names in OnFailure=.
#
#   quillo-unit-failed.sh UNIT
#
# QUILLO_JOURNAL_LINES sets how many journal lines are sent (default 20). The settings,
# QUILLO_SERVER and QUILLO_PASSWORD (or QUILLO_TOKEN) among them, come from the environment (the
# service's EnvironmentFile, /etc/default/quillo-create-remote); see quillo-event.sh, which must
# sit next to this script. The event is sent with up to 3 retries (QUILLO_RETRY). Exit status:
# 0 sent, 75 kept in the spool (QUILLO_SPOOL_DIR) to be delivered later, 1 failed.
#
# With --check-settings as its only argument it sends nothing: it prints the settings it would
# use and where they come from, and ends with 1 on what cannot work (see quillo-event.sh).
set -euo pipefail
. "$(dirname "$0")/quillo-event.sh"

if [ $# -ne 1 ]; then
    quillo_outcome="usage: $(basename "$0") UNIT"
    echo "$quillo_outcome" >&2
    exit 2
fi
unit=$1
quillo_load_settings
result=$(systemctl show --property=Result --value -- "$unit")
journal=$(journalctl --unit="$unit" --lines="${QUILLO_JOURNAL_LINES:-20}" --no-pager --output=short-iso)
json_object unit "$unit" result "$result" host "$(uname -n)" journal "$journal" | quillo_notify
