#!/bin/sh
# ipmi_sim's chassis helper on the demo board:
#   chassis-control.sh STATEDIR get PARAM... | set PARAM VALUE...
# The power state lives in STATEDIR/power; every call is logged to
# STATEDIR/engine-chassis.log.
. "$(dirname "$0")/../../scripts/help.sh"
dir=$1; shift
op=$1; shift
echo "$op $*" >> "$dir/engine-chassis.log"
case $op in
get)
    for p in "$@"; do
        case $p in
        power) echo "power:$(cat "$dir/power" 2>/dev/null || echo 1)" ;;
        boot) echo "boot:default" ;;
        *) exit 1 ;;
        esac
    done ;;
set)
    while [ $# -ge 2 ]; do
        case $1 in
        power) echo "$2" > "$dir/power" ;;
        reset|shutdown|boot|identify) ;;
        *) exit 1 ;;
        esac
        shift 2
    done ;;
*) exit 1 ;;
esac
