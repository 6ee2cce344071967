#!/bin/sh
# A short tour of the library on the demo board, with the console tool:
#   board/board.sh run board/tour.sh
#   board/board.sh --mips run board/tour.sh   (the board processor's byte order)
. "$(dirname "$0")/../scripts/help.sh"
set -eu
state=${HRX_BOARD_STATE:?run this on a board: board/board.sh run $0}

step() {
    printf '\n== %s\n$ %s\n' "$1" "$2"
    sh -c "$2"
}

# shows TASK TEXT: waits (2 s at most) for TEXT in a task's log and shows the line.
shows() {
    i=0
    until grep -F "$2" "$state/$1.log"; do
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "($1 showed nothing)"; return 1; }
        sleep 0.02
    done
}

step "The BMC's release" "hrx device info"
echo "the BMC core loaded the NVR image at start:"
shows bmc-core "NVR image loaded"
step "Sensors: names, readings converted with their records' factors, status; discrete sensors' states" "hrx sensor list"
step "One sensor by name, as JSON" "hrx --json sensor get 'Inlet Temp'"
step "A power supply of the shared record, by its instance name" "hrx sensor get 'PSU 2'"
step "The SEL: sensor names from the SDR repository, event texts, threshold readings" "hrx sel list"
step "Add an entry as the BMC (generator 0x20) logs it: Sys Fan, lower critical going low" \
    "hrx sel add 00 00 02 00 00 00 00 20 00 04 04 04 01 52 09 0a"
step "The SEL after it" "hrx sel list"
step "The same SEL seen from outside, by ipmitool on the BMC engine" "board-ipmitool sel list"
step "The chassis: power state, faults, restore policy, last power event (as ipmitool shows it)" \
    "hrx chassis status"
step "Is the power on?" "hrx chassis power status"
step "FRU device 0 decoded: board and product fields, the manufacturing date" "hrx fru print"
step "FRU device 0, its first 64 bytes" "hrx fru read 0 0 64"
step "An LED request" "hrx led set 3 0x00ff 0x0010"
echo "the BMC core's log:"
shows bmc-core "LED 3:"
step "The read test: which sensors has the sensor monitor no reading for (exit status 1 when any)" \
    "hrx sensor readtest; echo \"exit status \$?\""
