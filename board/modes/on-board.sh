#!/bin/sh
# COMMAND, or an interactive shell, inside a board (board.sh there): run
# and shell bring a board of its own up first (tasks.sh) and take it down
# after; entered, on the board that is up, entered from the machine
# (run.sh, enter.sh). COMMAND runs under qemu-mips when it is a MIPS
# program (refused on a native board), with the board's porting hooks;
# with HRX_BOARD_SHOW_LOGS=1, the end of each task's log when it fails.
# COMMAND's status.
#   modes/on-board.sh [entered] run COMMAND [ARG]... | [entered] shell
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
. "$(dirname "$0")/locations.sh"
. "$(dirname "$0")/inside.sh"
modes=$here/modes

# is_mips FILE: a 32-bit big-endian MIPS program.
is_mips() {
    [ -f "$1" ] && [ "$(od -An -tx1 -N6 "$1" | tr -d ' \n')" = 7f454c460102 ] &&
        [ "$(od -An -tx1 -j18 -N2 "$1" | tr -d ' \n')" = 0008 ]
}

# mips_on_native PROGRAM: PROGRAM is a MIPS program and this board is
# native (said on standard error).
mips_on_native() {
    is_mips "$(command -v "$1" || echo "$1")" && [ "$arch" != mips ] &&
        echo "board: $1 is a MIPS program: run it on the MIPS board (board.sh --mips)" >&2
}

# The board's porting hooks (board/Hooks.cpp) for what runs on it from
# here on: each dynamic linker reads the path with its own $LIB, the
# native one the native build's library, the MIPS one (under qemu-mips)
# the MIPS build's, so that a program of either kind may start the other.
with_hooks() {
    export LD_PRELOAD="$state/hooks/"'$LIB'"/libhrxboardhooks.so${LD_PRELOAD:+ $LD_PRELOAD}"
}

# on_board COMMAND [ARG]...: COMMAND on the board, under qemu-mips when it
# is a MIPS program; with HRX_BOARD_SHOW_LOGS=1, the end of each task's
# log when it fails. Returns COMMAND's status.
on_board() {
    mips_on_native "$1" && return 2
    with_hooks
    is_mips "$(command -v "$1" || echo "$1")" && set -- $qemu "$@"
    status=0
    "$@" || status=$?
    if [ $status != 0 ] && [ "${HRX_BOARD_SHOW_LOGS:-}" = 1 ]; then
        for t in $tasks; do
            [ -s "$state/$t.log" ] || continue
            echo "board: the end of $t's log:" >&2
            tail -n 20 "$state/$t.log" >&2
        done
    fi
    return $status
}

shell_on_board() {
    with_hooks
    echo "board: a shell on the board; try 'hrx sensor list', 'board-ipmitool sdr elist';"
    echo "board: the tasks' logs are in $state; 'exit' leaves it"
    ${SHELL:-/bin/sh} -i
}

status=0
case "${1:-}" in
run)
    shift
    # Refused before the board comes up.
    mips_on_native "$1" && exit 2
    trap '"$modes/tasks.sh" down' EXIT
    "$modes/tasks.sh" up
    on_board "$@" || status=$? ;;
shell)
    trap '"$modes/tasks.sh" down' EXIT
    "$modes/tasks.sh" up
    shell_on_board || status=$? ;;
entered)
    if [ "${2:-}" = shell ]; then
        shell_on_board || status=$?
    else
        shift 2
        on_board "$@" || status=$?
    fi ;;
*) echo "on-board.sh: [entered] run COMMAND [ARG]... | [entered] shell" >&2; exit 2 ;;
esac
exit $status
