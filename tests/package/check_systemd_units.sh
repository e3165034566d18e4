#!/usr/bin/env bash
# Checks the flusher's systemd units as systemd reads them: systemd-analyze verify finds no
# fault in the service (made from its template with the built flusher for ExecStart, as the
# install makes it with the installed one) and the timer, the timer starts the service every minute, and neither
# is enabled by anything but its own [Install] section.
# Usage: check_systemd_units.sh <systemd-analyze> <service template> <timer> <built flusher>
set -euo pipefail

analyze=${1:?usage: check_systemd_units.sh <systemd-analyze> <service> <timer> <flusher>}
service=$(realpath -e "${2:?}")
timer=$(realpath -e "${3:?}")
flusher=$(realpath -e "${4:?}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

grep -qx 'ExecStart=@QUILLO_FLUSH_PATH@' "$service" || fail "ExecStart does not name the installed flusher"
grep -qx 'EnvironmentFile=-/etc/default/quillo-create-remote' "$service" || fail "no optional EnvironmentFile"
grep -qx 'SuccessExitStatus=75' "$service" || fail "status 75 (entries remain) would fail the unit"
grep -q '^\[Install\]' "$service" && fail "the service has an [Install] section: only the timer is enabled"
grep -qx 'OnCalendar=minutely' "$timer" || fail "the timer does not run every minute"

sed "s|@QUILLO_FLUSH_PATH@|$flusher|" "$service" >"$scratch/quillo-spool-flush.service"
cp "$timer" "$scratch/quillo-spool-flush.timer"
if ! (cd "$scratch" && "$analyze" verify --man=no quillo-spool-flush.service quillo-spool-flush.timer) >"$scratch/out" 2>&1; then
    cat "$scratch/out" >&2
    fail "systemd-analyze verify"
fi
# verify reports some faults without failing: any line about our units is one.
if grep -i 'quillo-spool-flush' "$scratch/out" >&2; then
    fail "systemd-analyze verify reported the lines above"
fi
echo "systemd unit checks passed"
