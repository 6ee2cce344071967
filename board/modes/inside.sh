# Sourced by the modes that run inside a board (tasks.sh, on-board.sh),
# after locations.sh: the board's settings, which its programs read from
# the environment, its tasks, and the programs of its processor.
state=/var/run/board
export HRX_PLATFORM_NAME=${HRX_PLATFORM_NAME:-DEMO}
export HRX_BOARD_STATE=$state
export HRX_BOARD_PORT=623
export HRX_BOARD_USER=admin
export HRX_BOARD_PASSWORD_FILE=$state/password
export HRX_BOARD_RELAY_PORT=7000
export HRX_BOARD_ORACLE_PORT=7001
board=$bin/board/hrx-board
engine="--port $HRX_BOARD_PORT --user $HRX_BOARD_USER --password-file $HRX_BOARD_PASSWORD_FILE"
tasks="sensor-monitor pef chassis-control bmc-core queue-relay bridge ipmitool-oracle ipmi_sim"
[ -x "$board" ] || { echo "board: $board is missing: build the native tree first" >&2; exit 1; }
# The BMC's tasks and the console tool, on the board's processor; the
# board's own programs first on the PATH (once, where one mode runs another).
if [ "$arch" = mips ]; then
    for f in "$mips_bin/board/hrx-board" "$mips_bin/tools/hrx"; do
        [ -x "$f" ] || { echo "board: $f is missing: build the MIPS tree first" >&2; exit 1; }
    done
    tasks_board="$qemu $mips_bin/board/hrx-board"
    path="$state/bin"
elif [ "$arch" = system ]; then
    path="$state/bin"
else
    tasks_board=$board
    path="$state/bin:$tools:$bin/board"
fi
case ":$PATH:" in
*":$path:"*) ;;
*) export PATH="$path:$PATH" ;;
esac
