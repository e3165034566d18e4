#!/usr/bin/env bash
# Checks the flusher's systemd units and tmpfiles entry as systemd reads them: systemd-analyze
# verify finds no fault in the services (made from their templates with the built flusher for
# ExecStart, as the install makes them with the installed one) and the timers; the timers start
# their services every minute and only their own [Install] section enables them; both services
# are sandboxed (ProtectSystem=strict, and `systemd-analyze security` rates each at most 4.0);
# the template runs as the instance's user on a spool of that user's; a start time-out bounds a
# flush that hangs; and the tmpfiles entry
# makes root's spool with mode 0700.
# Usage: check_systemd_units.sh <systemd-analyze> <systemd source folder> <built flusher>
set -euo pipefail

analyze=${1:?usage: check_systemd_units.sh <systemd-analyze> <systemd folder> <flusher>}
units=$(realpath -e "${2:?}")
flusher=$(realpath -e "${3:?}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

service=$units/quillo-spool-flush.service.in
template=$units/quillo-spool-flush@.service.in
timer=$units/quillo-spool-flush.timer
template_timer=$units/quillo-spool-flush@.timer
grep -qx 'ExecStart=@QUILLO_FLUSH_PATH@' "$service" || fail "ExecStart does not name the installed flusher"
grep -qx 'ExecStart=@QUILLO_FLUSH_PATH@ --dir %S/quillo-create-remote/%i' "$template" ||
    fail "the template does not flush the instance's own spool"
grep -qx 'User=%i' "$template" || fail "the template does not run as the instance's user"
grep -qx 'StateDirectory=quillo-create-remote/%i' "$template" || fail "the template makes no spool for its user"
grep -qx 'StateDirectoryMode=0700' "$template" || fail "the user's spool is not 0700"
grep -qx 'ReadWritePaths=-/var/spool/quillo-create-remote' "$service" || fail "root's spool is not writable"
for unit in "$service" "$template"; do
    name=$(basename "$unit" .in)
    grep -qx 'EnvironmentFile=-/etc/default/quillo-create-remote' "$unit" || fail "$name: no optional EnvironmentFile"
    grep -qx 'SuccessExitStatus=75' "$unit" || fail "$name: status 75 (entries remain) would fail the unit"
    grep -qx 'TimeoutStartSec=5min' "$unit" || fail "$name: no start time-out: a flush that hangs would hold the spool's lock"
    grep -qx 'ProtectSystem=strict' "$unit" || fail "$name: not ProtectSystem=strict"
    if grep -q '^\[Install\]' "$unit"; then fail "$name has an [Install] section: only the timer is enabled"; fi
done
for unit in "$timer" "$template_timer"; do
    grep -qx 'OnCalendar=minutely' "$unit" || fail "$(basename "$unit") does not run every minute"
done
grep -qx 'OnActiveSec=0' "$template_timer" || fail "the template's timer does not make the user's spool at once"

for unit in quillo-spool-flush.service quillo-spool-flush@.service; do
    sed "s|@QUILLO_FLUSH_PATH@|$flusher|" "$units/$unit.in" >"$scratch/$unit"
done
cp "$timer" "$template_timer" "$scratch/"
cp "$scratch/quillo-spool-flush@.service" "$scratch/quillo-spool-flush@nagios.service"
if ! (cd "$scratch" && "$analyze" verify --man=no quillo-spool-flush.service quillo-spool-flush.timer \
    quillo-spool-flush@.service quillo-spool-flush@.timer) >"$scratch/out" 2>&1; then
    cat "$scratch/out" >&2
    fail "systemd-analyze verify"
fi
# verify reports some faults without failing: any line about our units is one.
if grep -i 'quillo-spool-flush' "$scratch/out" >&2; then
    fail "systemd-analyze verify reported the lines above"
fi

# The exposure, rated 0 to 10 and given to --threshold in tenths: at most 4.0.
for unit in quillo-spool-flush.service quillo-spool-flush@nagios.service; do
    if ! (cd "$scratch" && "$analyze" security --offline=yes --no-pager --threshold=40 "./$unit") >"$scratch/out" 2>&1; then
        cat "$scratch/out" >&2
        fail "$unit: systemd-analyze security rates it above 4.0"
    fi
    grep 'Overall exposure level' "$scratch/out"
done

# The tmpfiles entry, applied to a scratch root.
tmpfiles=$(dirname "$analyze")/systemd-tmpfiles
if [ -x "$tmpfiles" ]; then
    mkdir -p "$scratch/root/var/spool"
    "$tmpfiles" --root="$scratch/root" --create "$units/quillo-create-remote.tmpfiles" >&2 ||
        fail "systemd-tmpfiles refuses the entry"
    [ "$(stat -c '%a %U' "$scratch/root/var/spool/quillo-create-remote")" = "700 root" ] ||
        fail "the tmpfiles entry does not make /var/spool/quillo-create-remote 0700 root's"
else
    echo "systemd-tmpfiles is not installed: the tmpfiles entry is not applied"
fi
echo "systemd unit checks passed"
