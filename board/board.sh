#!/bin/sh
# The demo board: OpenIPMI's simulated BMC (ipmi_sim) as the BMC engine on
# the board's own loopback, and the BMC's tasks around it: the message
# handler (a bridge to the engine), the BMC core, the chassis-control and
# PEF tasks and the sensor monitor.
#
#   board.sh [OPTION]... run COMMAND [ARG]...  bring the board up, run
#                                  COMMAND on it, take the board down;
#                                  COMMAND's status
#   board.sh [OPTION]... shell     the same with an interactive shell
#   board.sh up | down             inside a board's sandbox only
#
# Options:
#   --mips      the board on its processor's byte order: the BMC core,
#               the sensor monitor, the chassis-control and PEF tasks, the
#               console tool and the library built for MIPS and run under
#               qemu-mips; only the engine and the bridge (libfreeipmi)
#               are native, the bridge taking the records through the
#               board's queue relay. COMMAND, when it is a MIPS program,
#               runs under qemu-mips too. HRX_BOARD_ARCH=mips does the same.
#   --bind DIR  DIR is seen on the board as it is (it can be written).
# A COMMAND given as a path (absolute or relative) is run by its absolute
# path, with its directory bound; the repository and the build trees are
# bound anyway.
#
# The board lives in private mount, IPC, network and process namespaces
# (tests/sandbox.sh --net): its /var, /conf, System V keys and port never
# meet the machine's, and nothing it starts outlives it.
#
# Settings: HRX_BOARD_BIN, the native build tree with tools/hrx and
# board/hrx-board (default build/native); HRX_BOARD_MIPS_BIN, the MIPS
# build tree (default build/mips); HRX_BOARD_ARCH, native or mips;
# HRX_BOARD_PASSWORD, the engine's administrator password (default: a
# fresh random one); HRX_BOARD_SHOW_LOGS=1, the end of each task's log
# when COMMAND fails.
. "$(dirname "$0")/../scripts/help.sh"
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bin=${HRX_BOARD_BIN:-$top/build/native}
mips_bin=${HRX_BOARD_MIPS_BIN:-$top/build/mips}
qemu="qemu-mips -L /usr/mips-linux-gnu"

usage() {
    echo "board.sh: [--mips] [--bind DIR]... run COMMAND | shell (up and down work inside a board)" >&2
    exit 2
}

arch=${HRX_BOARD_ARCH:-native}
binds=
while [ $# -gt 0 ]; do
    case "$1" in
    --mips) arch=mips; shift ;;
    --bind)
        [ $# -ge 2 ] && [ -d "$2" ] || { echo "board.sh: --bind needs a directory" >&2; exit 2; }
        binds="$binds --bind $(cd "$2" && pwd)"
        shift 2 ;;
    *) break ;;
    esac
done
case "$arch" in
native|mips) ;;
*) echo "board.sh: HRX_BOARD_ARCH is native or mips" >&2; exit 2 ;;
esac
export HRX_BOARD_ARCH=$arch

# A board needs a sandbox of its own, with its own network (even inside
# another sandbox, whose loopback may be the machine's).
if [ "${HRX_SANDBOX_NET:-}" != 1 ]; then
    case "${1:-}" in
    run)
        [ $# -ge 2 ] || usage
        shift
        program=$1
        shift
        case "$program" in
        */*)
            [ -e "$program" ] || { echo "board.sh: $program: no such file" >&2; exit 2; }
            dir=$(cd "$(dirname "$program")" && pwd)
            program=$dir/$(basename "$program")
            case "$dir/" in
            /usr/*|/etc/*|/opt/*|/bin/*|/sbin/*|/lib*|"$top"/*|"$bin"/*|"$mips_bin"/*) ;;
            *) binds="$binds --bind $dir" ;;
            esac ;;
        esac
        set -- run "$program" "$@" ;;
    shell) ;;
    *) usage ;;
    esac
    trees="--bind $top --bind $bin"
    [ "$arch" = mips ] && trees="$trees --bind $mips_bin"
    HRX_IN_SANDBOX= exec "$top/tests/sandbox.sh" --net $trees $binds -- "$0" "$@"
fi

state=/var/run/board
export HRX_PLATFORM_NAME=${HRX_PLATFORM_NAME:-DEMO}
export HRX_BOARD_STATE=$state
export HRX_BOARD_PORT=623
export HRX_BOARD_USER=admin
export HRX_BOARD_PASSWORD_FILE=$state/password
board=$bin/board/hrx-board
engine="--port $HRX_BOARD_PORT --user $HRX_BOARD_USER --password-file $HRX_BOARD_PASSWORD_FILE"
tasks="sensor-monitor pef chassis-control bmc-core queue-relay bridge ipmi_sim"
[ -x "$board" ] || { echo "board: $board is missing: build the native tree first" >&2; exit 1; }
# The BMC's tasks and the console tool, on the board's processor.
if [ "$arch" = mips ]; then
    for f in "$mips_bin/board/hrx-board" "$mips_bin/tools/hrx"; do
        [ -x "$f" ] || { echo "board: $f is missing: build the MIPS tree first" >&2; exit 1; }
    done
    tasks_board="$qemu $mips_bin/board/hrx-board"
    export PATH="$state/bin:$PATH"
else
    tasks_board=$board
    export PATH="$state/bin:$bin/tools:$bin/board:$PATH"
fi

# is_mips FILE: a 32-bit big-endian MIPS program.
is_mips() {
    [ -f "$1" ] && [ "$(od -An -tx1 -N6 "$1" | tr -d ' \n')" = 7f454c460102 ] &&
        [ "$(od -An -tx1 -j18 -N2 "$1" | tr -d ' \n')" = 0008 ]
}

# alive PID: running and not a zombie.
alive() {
    st=$(sed -n 's/^[0-9]* (.*) \([A-Z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ -n "$st" ] && [ "$st" != Z ]
}

# wait_ready NAME PID: until STATE/NAME.ready appears (5 s at most).
wait_ready() {
    i=0
    while [ ! -e "$state/$1.ready" ]; do
        if ! alive "$2" || [ $i -ge 250 ]; then
            echo "board: $1 did not start; its log:" >&2
            cat "$state/$1.log" >&2
            return 1
        fi
        i=$((i + 1))
        sleep 0.02
    done
}

start() {
    name=$1; shift
    "$@" > "$state/$name.log" 2>&1 &
    echo $! > "$state/$name.pid"
}

# The engine stops reading its command file at the first bad line, and
# says so only on a console: run it once with the console on an empty
# pipe (it then exits) and look for its error marks.
check_engine_file() {
    out=$(true | ipmi_sim -c "$state/lan.conf" -f "$state/board.emu" -p -s "$state" 2>&1 | tr -d '\r')
    if echo "$out" | grep -B1 '^\*\*' >&2; then
        echo "board: the engine's command file has an error (above)" >&2
        return 1
    fi
    echo "$out" | grep -q '^mc_enable 0x20' || { echo "board: the engine didn't reach mc_enable" >&2; return 1; }
}

up() {
    mkdir -p "$state/bin"
    (umask 077; if [ -n "${HRX_BOARD_PASSWORD:-}" ]; then
        printf '%s\n' "$HRX_BOARD_PASSWORD"
    else
        od -An -tx1 -N8 /dev/urandom | tr -d ' \n'; echo
    fi > "$HRX_BOARD_PASSWORD_FILE")
    cat > "$state/bin/board-ipmitool" <<EOF
#!/bin/sh
# ipmitool on the board's BMC engine.
exec ipmitool -I lanplus -C 3 -H 127.0.0.1 -p $HRX_BOARD_PORT -U $HRX_BOARD_USER -f $HRX_BOARD_PASSWORD_FILE "\$@"
EOF
    chmod +x "$state/bin/board-ipmitool"
    if [ "$arch" = mips ]; then
        cat > "$state/bin/hrx" <<EOF
#!/bin/sh
# The console tool of the board's processor.
exec $qemu $mips_bin/tools/hrx "\$@"
EOF
        chmod +x "$state/bin/hrx"
    fi

    sdrcomp -8 -r -o "$state/sdr.bin" "$here/data/sdr.txt"
    "$board" prepare --state "$state" --data "$here/data" --sdr-image "$state/sdr.bin" \
        --sdr-file "/conf/$HRX_PLATFORM_NAME-sdr.dat" $engine
    check_engine_file
    echo 1 > "$state/power"

    # -n: no console (it needs none in the background); -p: nothing kept.
    start ipmi_sim ipmi_sim -c "$state/lan.conf" -f "$state/board.emu" -p -s "$state" -n
    if [ "$arch" = mips ]; then
        # The records carry MsgType and Length in the board processor's
        # order: its own host layer reads and posts them (the queue
        # relay), and the bridge swaps the two at its edge.
        start bridge "$board" bridge --state "$state" $engine --relay "$state/relay.sock" --byte-order big
        wait_ready bridge "$(cat "$state/bridge.pid")"
        start queue-relay $tasks_board queue-relay --state "$state" --relay "$state/relay.sock"
        wait_ready queue-relay "$(cat "$state/queue-relay.pid")"
        handler=$(cat "$state/queue-relay.pid")
    else
        start bridge "$board" bridge --state "$state" $engine
        wait_ready bridge "$(cat "$state/bridge.pid")"
        handler=$(cat "$state/bridge.pid")
    fi
    start bmc-core $tasks_board bmc-core --state "$state" --handler-pid "$handler"
    wait_ready bmc-core "$(cat "$state/bmc-core.pid")"
    start chassis-control $tasks_board chassis-control --state "$state"
    start pef $tasks_board pef --state "$state"
    start sensor-monitor $tasks_board sensor-monitor --state "$state" \
        --sdr-file "/conf/$HRX_PLATFORM_NAME-sdr.dat"
    for t in chassis-control pef sensor-monitor; do
        wait_ready $t "$(cat "$state/$t.pid")"
    done
    echo "board: up ($arch; engine on 127.0.0.1:$HRX_BOARD_PORT, logs in $state)"
}

down() {
    for t in $tasks; do
        [ -f "$state/$t.pid" ] || continue
        pid=$(cat "$state/$t.pid")
        alive "$pid" && kill -TERM "$pid" 2>/dev/null || true
    done
    for t in $tasks; do
        [ -f "$state/$t.pid" ] || continue
        pid=$(cat "$state/$t.pid")
        i=0
        while alive "$pid"; do
            i=$((i + 1))
            [ $i -eq 100 ] && kill -KILL "$pid" 2>/dev/null
            sleep 0.02
        done
        rm -f "$state/$t.pid" "$state/$t.ready"
    done
    echo "board: down"
}

case "${1:-}" in
up) up ;;
down) down ;;
run)
    shift
    trap down EXIT
    program=${1:?board.sh run COMMAND}
    if is_mips "$(command -v "$program" || echo "$program")"; then
        if [ "$arch" != mips ]; then
            echo "board: $program is a MIPS program: run it on the MIPS board (board.sh --mips)" >&2
            exit 2
        fi
        set -- $qemu "$@"
    fi
    up
    status=0
    "$@" || status=$?
    if [ $status != 0 ] && [ "${HRX_BOARD_SHOW_LOGS:-}" = 1 ]; then
        for t in $tasks; do
            [ -s "$state/$t.log" ] || continue
            echo "board: the end of $t's log:" >&2
            tail -n 20 "$state/$t.log" >&2
        done
    fi
    exit $status ;;
shell)
    trap down EXIT
    up
    echo "board: a shell on the board; try 'hrx sensor list', 'board-ipmitool sdr elist';"
    echo "board: the tasks' logs are in $state; 'exit' takes the board down"
    status=0
    ${SHELL:-/bin/sh} -i || status=$?
    exit $status ;;
*) echo "board.sh: run COMMAND | shell | up | down" >&2; exit 2 ;;
esac
