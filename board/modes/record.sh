# Sourced by the modes that run on the machine (up.sh, down.sh, run.sh):
# the trees that a board's sandbox binds, and the record of the board
# that is up (the sandbox's process, its root, its architecture and log),
# one per native build tree or, installed, one per user.
trees="--bind $top --bind $bin"
# An installed tree elsewhere than /usr (a staging root): all of it.
[ -z "$prefix" ] || [ "$prefix" = /usr ] || trees="$trees --bind $prefix"
[ "$arch" = native ] || trees="$trees --bind $mips_bin"
if [ -n "$prefix" ]; then
    record=${HRX_BOARD_UP_DIR:-${XDG_RUNTIME_DIR:-${HOME:?}/.cache}/hrx-demo-board}
else
    record=${HRX_BOARD_UP_DIR:-$bin/board-up}
fi

# up_pid: the process of the sandbox of the board that is up (the
# parent of the namespaces' first process), or nothing.
up_pid() {
    [ -f "$record/pid" ] || return 0
    pid=$(cat "$record/pid")
    if [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx "$record/root"; then
        echo "$pid"
    fi
}
# board_init PID: the first process in the board's namespaces.
board_init() {
    cut -d' ' -f1 "/proc/$1/task/$1/children" 2>/dev/null
}
