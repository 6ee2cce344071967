#!/bin/sh
# hrx beside ipmitool and FreeIPMI on one board, command by command, in
# one run: the median of paired runs (each round runs every tool once,
# in turn), the exchanges that hrx makes through the message handler,
# and the engine round trips of each tool (requests that reach the BMC
# engine: the bridge's for hrx, the tool's own for the others).
#   board/board.sh run scripts/side-by-side.sh [ROUNDS]
. "$(dirname "$0")/help.sh"
# Each command line is its words, run as they are: no shell between the
# clock and the tool, and no word taken for a pattern.
set -euf
state=${HRX_BOARD_STATE:?run this on a board: board/board.sh run $0}
rounds=${1:-11}
pass=$(cat "$HRX_BOARD_PASSWORD_FILE")
fipmi="-h 127.1 -u admin -p $pass -l ADMIN --driver-type=LAN_2_0 -W opensesspriv"
bridge=$(cat "$state/bridge.pid")
monitor=$(cat "$state/sensor-monitor.pid")
scratch=$(mktemp -d)
trap 'kill -CONT "$monitor" 2>/dev/null; rm -rf "$scratch"' EXIT

now() { date +%s%N; }

# median of the numbers on standard input, in ms with one decimal
median() {
    sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1e6 }'
}

# engine round trips of a peer: its datagrams to the engine
peer_trips() {
    strace -f -qq -e trace=sendto,sendmsg -o "$scratch/peer" $1 >/dev/null 2>&1 || true
    grep -c -e 'sendto(' -e 'sendmsg(' "$scratch/peer" || true
}

# exchanges of hrx (opens of the message handler's queue) and the
# bridge's round trips to the engine meanwhile; the sensor monitor, whose
# own requests would count with them, waits stopped
hrx_counts() {
    kill -STOP "$monitor"
    strace -qq -p "$bridge" -e trace=sendto,sendmsg -o "$scratch/bridge" &
    tracer=$!
    sleep 0.3
    strace -f -qq -e trace=openat -o "$scratch/hrx" $1 >/dev/null 2>&1 || true
    sleep 0.2
    kill "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    kill -CONT "$monitor"
    printf '%s %s' "$(grep -c 'MsgHndlrQ' "$scratch/hrx" || true)" \
        "$(grep -c -e 'sendto(' -e 'sendmsg(' "$scratch/bridge" || true)"
}

compare() {
    what=$1 hrx=$2 ipmitool=$3 freeipmi=$4
    : > "$scratch/h"; : > "$scratch/i"; : > "$scratch/f"
    r=0
    while [ $r -lt "$rounds" ]; do
        t=$(now); $hrx >/dev/null 2>&1 || true; echo $(($(now) - t)) >> "$scratch/h"
        if [ -n "$ipmitool" ]; then t=$(now); $ipmitool >/dev/null 2>&1 || true; echo $(($(now) - t)) >> "$scratch/i"; fi
        if [ -n "$freeipmi" ]; then t=$(now); $freeipmi >/dev/null 2>&1 || true; echo $(($(now) - t)) >> "$scratch/f"; fi
        r=$((r + 1))
    done
    h=$(median < "$scratch/h")
    i=-; f=-; it=-; ft=-
    [ -z "$ipmitool" ] || { i=$(median < "$scratch/i"); it=$(peer_trips "$ipmitool"); }
    [ -z "$freeipmi" ] || { f=$(median < "$scratch/f"); ft=$(peer_trips "$freeipmi"); }
    set -- $(hrx_counts "$hrx")
    ratio=$(awk -v h="$h" -v i="$i" -v f="$f" 'BEGIN {
        m = (i == "-") ? f : (f == "-" || i + 0 < f + 0) ? i : f; printf "%.2f", h / m }')
    printf '| %s | %s ms, %s exchanges, %s round trips | %s ms, %s round trips | %s ms, %s round trips | %s |\n' \
        "$what" "$h" "$1" "$2" "$i" "$it" "$f" "$ft" "$ratio"
}

# FreeIPMI names a sensor by its record ID: 12V is record 5.
echo "| Command | hrx | ipmitool | FreeIPMI | hrx / fastest |"
echo "|---|---|---|---|---|"
compare "sensor list" "hrx sensor list" "board-ipmitool sdr list" "ipmi-sensors $fipmi --shared-sensors"
compare "sensor get 12V" "hrx sensor get 12V" "board-ipmitool sdr get 12V" "ipmi-sensors $fipmi --sensors=5"
compare "sel list" "hrx sel list" "board-ipmitool sel elist" "ipmi-sel $fipmi"
compare "sel info" "hrx sel info" "board-ipmitool sel info" "ipmi-sel $fipmi --info"
compare "sdr info" "hrx sdr info" "board-ipmitool sdr info" "ipmi-sensors $fipmi --sdr-info"
compare "device info" "hrx device info" "board-ipmitool mc info" "bmc-info $fipmi"
compare "chassis status" "hrx chassis status" "board-ipmitool chassis status" "ipmi-chassis $fipmi --get-chassis-status"
compare "chassis power status" "hrx chassis power status" "board-ipmitool chassis power status" "ipmi-chassis $fipmi --get-chassis-status"
compare "fru print" "hrx fru print" "board-ipmitool fru print 0" "ipmi-fru $fipmi"
