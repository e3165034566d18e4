#!/usr/bin/env bash
# Notification command for Nagios and Icinga: creates one event from a host or service
# notification and prints the new event's id.
#
#   nagios-notify.sh TYPE HOST SERVICE STATE OUTPUT TIME
#   nagios-notify.sh            (the same from NAGIOS_* or ICINGA_* environment macros)
#
# SERVICE is empty for a host notification. Command definitions to paste (Nagios, Icinga 1),
# with this script and quillo-event.sh copied into /usr/local/lib/quillo/:
#
# define command {
#     command_name    notify-service-by-quillo
#     command_line    /usr/local/lib/quillo/nagios-notify.sh "$NOTIFICATIONTYPE$" "$HOSTNAME$" "$SERVICEDESC$" "$SERVICESTATE$" "$SERVICEOUTPUT$" "$LONGDATETIME$"
# }
# define command {
#     command_name    notify-host-by-quillo
#     command_line    /usr/local/lib/quillo/nagios-notify.sh "$NOTIFICATIONTYPE$" "$HOSTNAME$" "" "$HOSTSTATE$" "$HOSTOUTPUT$" "$LONGDATETIME$"
# }
#
# and name them in a contact's service_notification_commands and host_notification_commands.
# Icinga 2 passes the same arguments from a NotificationCommand:
#
# object NotificationCommand "quillo-service" {
#     command = [ "/usr/local/lib/quillo/nagios-notify.sh", "$notification.type$", "$host.name$",
#                 "$service.name$", "$service.state$", "$service.output$", "$icinga.long_date_time$" ]
# }
#
# Without arguments the macros come from the environment (Nagios with
# enable_environment_macros=1, Icinga 1): NAGIOS_NOTIFICATIONTYPE, NAGIOS_HOSTNAME,
# NAGIOS_SERVICEDESC, NAGIOS_SERVICESTATE or NAGIOS_HOSTSTATE, NAGIOS_SERVICEOUTPUT or
# NAGIOS_HOSTOUTPUT, NAGIOS_LONGDATETIME, or the same with ICINGA_; a notification without
# SERVICEDESC is a host notification.
#
# The event's fields: host, service (left out for a host notification), state (a service's
# OK, WARNING, CRITICAL or UNKNOWN as it is; a host's UP as OK, DOWN as CRITICAL, UNREACHABLE
# and anything else as UNKNOWN), notification (TYPE: PROBLEM, RECOVERY, ACKNOWLEDGEMENT, ...),
# output and time (the daemon's LONGDATETIME as it writes it).
#
# The settings, QUILLO_SERVER and QUILLO_PASSWORD (or QUILLO_TOKEN) among them, come from the
# environment or /etc/default/quillo-create-remote (readable by root only as installed: give
# the nagios user read access, for example with
# dpkg-statoverride --update --add root nagios 0640 /etc/default/quillo-create-remote);
# see quillo-event.sh. Exit status: 0 sent, 75 kept in the spool (QUILLO_SPOOL_DIR) to be
# delivered later, 1 failed, 2 wrong arguments.
set -euo pipefail
. "$(dirname "$0")/quillo-event.sh"

usage() {
    echo "usage: $(basename "$0") TYPE HOST SERVICE STATE OUTPUT TIME" >&2
    echo "   or: $(basename "$0")   (with NAGIOS_* or ICINGA_* environment macros)" >&2
    exit 2
}

if [ $# -eq 6 ]; then
    type=$1 host=$2 service=$3 state=$4 output=$5 time=$6
elif [ $# -eq 0 ]; then
    if [ -n "${NAGIOS_HOSTNAME:-}" ]; then
        prefix=NAGIOS_
    elif [ -n "${ICINGA_HOSTNAME:-}" ]; then
        prefix=ICINGA_
    else
        usage
    fi
    # macro VARIABLE NAME: VARIABLE = the macro NAME from the environment, unchanged.
    macro() {
        local name=$prefix$2
        printf -v "$1" '%s' "${!name:-}"
    }
    macro type NOTIFICATIONTYPE
    macro host HOSTNAME
    macro service SERVICEDESC
    macro time LONGDATETIME
    if [ -n "$service" ]; then
        macro state SERVICESTATE
        macro output SERVICEOUTPUT
    else
        macro state HOSTSTATE
        macro output HOSTOUTPUT
    fi
else
    usage
fi

case $state in
OK | WARNING | CRITICAL | UNKNOWN) ;;
UP) state=OK ;;
DOWN) state=CRITICAL ;;
*) state=UNKNOWN ;;
esac

fields=(host "$host")
[ -z "$service" ] || fields+=(service "$service")
fields+=(state "$state" notification "$type" output "$output" time "$time")
json_object "${fields[@]}" | quillo_notify
