#!/usr/bin/env bash
# Notification command for Nagios and Icinga: creates one event from a host or service
# notification and prints the new event's id.
#
#   nagios-notify.sh TYPE HOST SERVICE STATE OUTPUT TIME
#   nagios-notify.sh            (the same from NAGIOS_* or ICINGA_* environment macros)
#
# SERVICE is empty for a host notification.
#
# Nagios and Icinga 1 run a command line through /bin/sh -c after putting the macros' values
# into it, so a value inside the command line is shell code: a plugin output holding $(...),
# backticks or a quote would run or break out of any quoting ("$SERVICEOUTPUT$" too). So the
# definitions below put no macro on the command line: the daemon passes every macro in the
# environment (NAGIOS_SERVICEOUTPUT, ...), where no shell reads it. In nagios.cfg (icinga.cfg):
#
#   enable_environment_macros=1
#
# and the command definitions to paste, with this script and quillo-event.sh in
# /usr/lib/quillo-create-remote/ (where the package installs them):
#
# define command {
#     command_name    notify-service-by-quillo
#     command_line    /usr/lib/quillo-create-remote/nagios-notify.sh
# }
# define command {
#     command_name    notify-host-by-quillo
#     command_line    /usr/lib/quillo-create-remote/nagios-notify.sh
# }
#
# and name them in a contact's service_notification_commands and host_notification_commands.
# Icinga 2 runs a command given as an array without a shell, each element one argument, so
# its macros may go into the arguments:
#
# object NotificationCommand "quillo-service" {
#     command = [ "/usr/lib/quillo-create-remote/nagios-notify.sh", "$notification.type$", "$host.name$",
#                 "$service.name$", "$service.state$", "$service.output$", "$icinga.long_date_time$" ]
# }
#
# (never as one string: Icinga 2 runs a string through a shell). Without arguments the macros
# come from the environment: NAGIOS_NOTIFICATIONTYPE, NAGIOS_HOSTNAME, NAGIOS_SERVICEDESC,
# NAGIOS_SERVICESTATE or NAGIOS_HOSTSTATE, NAGIOS_SERVICEOUTPUT or NAGIOS_HOSTOUTPUT,
# NAGIOS_LONGDATETIME, or the same with ICINGA_; a notification without SERVICEDESC is a host
# notification.
#
# The event's fields: host, service (left out for a host notification), state (a service's
# OK, WARNING, CRITICAL or UNKNOWN as it is; a host's UP as OK, DOWN as CRITICAL, UNREACHABLE
# and anything else as UNKNOWN), notification (TYPE: PROBLEM, RECOVERY, ACKNOWLEDGEMENT, ...),
# output and time (the daemon's LONGDATETIME as it writes it).
#
# The settings, QUILLO_SERVER and QUILLO_PASSWORD (or QUILLO_TOKEN) among them, come from the
# environment or /etc/default/quillo-create-remote (readable by root only as installed: give
# the nagios user read access, for example with
# dpkg-statoverride --update --add root nagios 0640 /etc/default/quillo-create-remote,
# or the script stops with 1; and enable quillo-spool-flush@nagios.timer for its spool);
# see quillo-event.sh. Exit status: 0 sent, 75 kept in the spool (QUILLO_SPOOL_DIR) to be
# delivered later, 1 failed, 2 wrong arguments.
#
# With --check-settings as its only argument it sends nothing: it prints the settings it would
# use and where they come from, and ends with 1 on what cannot work (see quillo-event.sh).
set -euo pipefail
. "$(dirname "$0")/quillo-event.sh"

usage() {
    quillo_outcome="usage: $(basename "$0") TYPE HOST SERVICE STATE OUTPUT TIME"
    echo "$quillo_outcome" >&2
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
