#!/bin/sh
# The demo board: OpenIPMI's simulated BMC (ipmi_sim) as the BMC engine on
# the board's own loopback, and the BMC's tasks around it: the message
# handler (a bridge to the engine), the BMC core, the chassis-control and
# PEF tasks and the sensor monitor.
#
#   board.sh [OPTION]... up        bring a board up in the background; it
#                                  stays up, with its state, until down
#   board.sh [OPTION]... run COMMAND [ARG]...  COMMAND on the board that is
#                                  up; without one, bring a board up, run
#                                  COMMAND on it, take the board down;
#                                  COMMAND's status
#   board.sh [OPTION]... shell     the same with an interactive shell
#   board.sh down                  take the board that is up down
# Inside a board (its shell, COMMAND), board.sh is on the PATH, and up and
# down start and stop that board's tasks. What runs there has the board's
# porting hooks (board/Hooks.cpp, preloaded): API_ChassisIdentify reaches
# the engine's Chassis Identify.
#   board.sh stop | start | restart TASK
#                                  inside a board only (on its PATH as
#                                  board-task): kill one task (SIGKILL, as
#                                  a crash would), start it again as the
#                                  board did, or both; for the message
#                                  handler's tasks: bridge, queue-relay
#
# Options:
#   --mips      the board on its processor's byte order: the BMC core,
#               the sensor monitor, the chassis-control and PEF tasks, the
#               console tool and the library built for MIPS and run under
#               qemu-mips; only the engine and the bridge (libfreeipmi)
#               are native, the bridge taking the records through the
#               board's queue relay. COMMAND, when it is a MIPS program,
#               runs under qemu-mips too. HRX_BOARD_ARCH=mips does the same.
#   --system    the board's tasks in the system tier's MIPS machine, on a
#               real MIPS kernel (COMMAND is system/run.sh --board): only
#               the engine and the bridge run here, the bridge taking the
#               records of the machine's queue relay on TCP port
#               HRX_BOARD_RELAY_PORT of the board's own loopback, where
#               the machine's network leads, and the ipmitool oracle,
#               which runs board-ipmitool for the machine's programs on
#               HRX_BOARD_ORACLE_PORT. HRX_BOARD_ARCH=system does the same.
#   --bind DIR  DIR is seen on the board as it is (it can be written).
#   --fresh     run or shell on a board of its own even when one is up.
# A COMMAND given as a path (absolute or relative) is run by its absolute
# path, with its directory bound; the repository and the build trees are
# bound anyway.
#
# The board lives in private mount, IPC, network and process namespaces
# (tests/sandbox.sh --net): its /var, /conf, System V keys and port never
# meet the machine's nor another board's, and nothing it starts outlives
# it. The board that is up is one per native build tree: its record (the
# sandbox's process, its root and log) is in HRX_BOARD_UP_DIR, by default
# HRX_BOARD_BIN/board-up; run and shell enter its namespaces (nsenter).
#
# Its own location decides where its programs are: installed (the
# hrx-demo-board package: hrx-board beside board.sh, hrx in the prefix's
# bin), it runs the installed ones, and keeps the record of the board that
# is up in HRX_BOARD_UP_DIR, by default $XDG_RUNTIME_DIR/hrx-demo-board
# (or ~/.cache/hrx-demo-board), the MIPS board's programs those of the
# hrx-demo-board-mips-cross package (PREFIX/mips-linux-gnu/lib/hrx-demo-board);
# in a source tree, those of build/native and build/mips.
#
# Settings: HRX_BOARD_BIN, the native build tree with tools/hrx and
# board/hrx-board (default: the installed programs, or build/native);
# HRX_BOARD_MIPS_BIN, the MIPS
# build tree (default build/mips); HRX_BOARD_ARCH, native or mips;
# HRX_BOARD_PASSWORD, the engine's administrator password (default: a
# fresh random one); HRX_BOARD_SHOW_LOGS=1, the end of each task's log
# when COMMAND fails.
. "$(dirname "$0")/../scripts/help.sh"
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
# tools: where hrx is; prefix: the installed tree's, which the board sees.
prefix=
if [ -n "${HRX_BOARD_BIN:-}" ]; then
    bin=$HRX_BOARD_BIN
    tools=$bin/tools
elif [ -x "$here/hrx-board" ]; then
    bin=$top
    prefix=$(dirname "$(dirname "$top")")
    tools=$prefix/bin
else
    bin=$top/build/native
    tools=$bin/tools
fi
if [ -n "$prefix" ]; then
    # hrx-demo-board-mips-cross's, under the cross prefix.
    mips_bin=${HRX_BOARD_MIPS_BIN:-$prefix/mips-linux-gnu/lib/hrx-demo-board}
else
    mips_bin=${HRX_BOARD_MIPS_BIN:-$top/build/mips}
fi
qemu="qemu-mips -L /usr/mips-linux-gnu"

usage() {
    echo "board.sh: [--mips] [--bind DIR]... [--fresh] up | run COMMAND | shell | down (board.sh --help)" >&2
    exit 2
}

arch=${HRX_BOARD_ARCH:-native}
binds=
fresh=
while [ $# -gt 0 ]; do
    case "$1" in
    --mips) arch=mips; shift ;;
    --system) arch=system; shift ;;
    --fresh) fresh=1; shift ;;
    --bind)
        [ $# -ge 2 ] && [ -d "$2" ] || { echo "board.sh: --bind needs a directory" >&2; exit 2; }
        binds="$binds --bind $(cd "$2" && pwd)"
        shift 2 ;;
    *) break ;;
    esac
done
case "$arch" in
native|mips|system) ;;
*) echo "board.sh: HRX_BOARD_ARCH is native, mips or system" >&2; exit 2 ;;
esac
export HRX_BOARD_ARCH=$arch

# A board needs a sandbox of its own, with its own network (even inside
# another sandbox, whose loopback may be the machine's).
if [ "${HRX_SANDBOX_NET:-}" != 1 ]; then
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

    case "${1:-}" in
    up)
        [ $# = 1 ] || usage
        if [ -n "$(up_pid)" ]; then
            echo "board.sh: a board is up ($(cat "$record/arch"), $record): board.sh run COMMAND, board.sh down" >&2
            exit 1
        fi
        rm -rf "$record"
        mkdir -p "$record/root"
        echo "$arch" > "$record/arch"
        HRX_IN_SANDBOX= setsid "$top/tests/sandbox.sh" --root "$record/root" --net $trees $binds -- \
            "$0" serve </dev/null >"$record/log" 2>&1 &
        echo $! > "$record/pid"
        # Until its tasks are up (the MIPS board's under qemu take longest).
        i=0
        until grep -q '^board: up' "$record/log"; do
            if ! kill -0 "$(cat "$record/pid")" 2>/dev/null || [ $i -ge 1200 ]; then
                cat "$record/log" >&2
                kill -KILL "$(cat "$record/pid")" 2>/dev/null || true
                echo "board.sh: the board did not come up" >&2
                exit 1
            fi
            i=$((i + 1))
            sleep 0.05
        done
        grep '^board: up' "$record/log"
        echo "board: it stays up: board.sh run COMMAND, board.sh shell, board.sh down"
        exit 0 ;;
    down)
        [ $# = 1 ] || usage
        pid=$(up_pid)
        if [ -z "$pid" ]; then
            echo "board.sh: no board is up ($record)" >&2
            exit 1
        fi
        # Its serving process (the child of the namespaces' first one,
        # which ignores TERM) takes the tasks down and ends, and the
        # namespaces with it.
        init=$(board_init "$pid")
        serving=
        [ -z "$init" ] || serving=$(board_init "$init")
        [ -z "$serving" ] || kill -TERM "$serving" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null; do
            i=$((i + 1))
            if [ $i = 200 ]; then
                [ -z "$init" ] || kill -KILL "$init" 2>/dev/null || true
                kill -KILL "$pid" 2>/dev/null || true
            fi
            sleep 0.05
        done
        grep '^board: down$' "$record/log" || true
        rm -rf "$record"
        exit 0 ;;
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
    shell) [ $# = 1 ] || usage ;;
    *) usage ;;
    esac

    pid=
    [ -n "$fresh" ] || pid=$(up_pid)
    if [ -n "$pid" ]; then
        up_arch=$(cat "$record/arch")
        if [ "$up_arch" != "$arch" ]; then
            echo "board.sh: the board that is up is $up_arch: board.sh down first, or --fresh" >&2
            exit 2
        fi
        init=$(board_init "$pid")
        [ -n "$init" ] || { echo "board.sh: the board that is up has no process" >&2; exit 1; }
        # In the board's namespaces, with the machine's tree in view: the
        # directories to bind go into its root, then COMMAND runs there.
        # A normal user enters the board's user namespace as the user it
        # maps to root there (a user may not set its groups in it).
        user=
        [ "$(id -u)" = 0 ] || user="-U --preserve-credentials"
        # shellcheck disable=SC2086 # the options and the list of binds
        exec env HRX_IN_SANDBOX=1 HRX_SANDBOX_NET=1 PATH="$PATH:/usr/sbin:/sbin" \
            nsenter -t "$init" $user -m -i -n -p -- /bin/sh -c '
            root=$1 cwd=$2
            shift 2
            while [ "$1" != -- ]; do
                [ "$1" = --bind ] || { mkdir -p "$root$1"; mountpoint -q "$root$1" || mount --bind "$1" "$root$1"; }
                shift
            done
            shift
            exec chroot "$root" /bin/sh -c "cd \"\$0\" 2>/dev/null || cd /; exec \"\$@\"" "$cwd" "$@"' \
            sh "$record/root" "$(pwd)" $binds -- "$0" on-board "$@"
    fi
    HRX_IN_SANDBOX= exec "$top/tests/sandbox.sh" --net $trees $binds -- "$0" "$@"
fi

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
# The BMC's tasks and the console tool, on the board's processor.
if [ "$arch" = mips ]; then
    for f in "$mips_bin/board/hrx-board" "$mips_bin/tools/hrx"; do
        [ -x "$f" ] || { echo "board: $f is missing: build the MIPS tree first" >&2; exit 1; }
    done
    tasks_board="$qemu $mips_bin/board/hrx-board"
    export PATH="$state/bin:$PATH"
elif [ "$arch" = system ]; then
    export PATH="$state/bin:$PATH"
else
    tasks_board=$board
    export PATH="$state/bin:$tools:$bin/board:$PATH"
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

# start_task NAME: the message handler's tasks, started as the board
# starts them, and ready. On the MIPS board the records carry MsgType and
# Length in the board processor's order: its own host layer reads and
# posts them (the queue relay), and the bridge swaps the two at its edge.
start_task() {
    case "$1:$arch" in
    bridge:mips)
        start bridge "$board" bridge --state "$state" $engine --relay "$state/relay.sock" --byte-order big ;;
    bridge:native) start bridge "$board" bridge --state "$state" $engine ;;
    bridge:system)
        start bridge "$board" bridge --state "$state" $engine --relay-tcp "$HRX_BOARD_RELAY_PORT" --byte-order big ;;
    queue-relay:mips) start queue-relay $tasks_board queue-relay --state "$state" --relay "$state/relay.sock" ;;
    *) echo "board: no task $1 to start on the $arch board" >&2; return 2 ;;
    esac
    wait_ready "$1" "$(cat "$state/$1.pid")"
}

# stop_task NAME: killed (SIGKILL, as a crash would) and gone.
stop_task() {
    [ -f "$state/$1.pid" ] || { echo "board: no task $1 runs" >&2; return 2; }
    pid=$(cat "$state/$1.pid")
    kill -KILL "$pid" 2>/dev/null || true
    i=0
    while alive "$pid" && [ $i -lt 250 ]; do
        i=$((i + 1))
        sleep 0.02
    done
    rm -f "$state/$1.pid" "$state/$1.ready"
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
    mkdir -p "$state/hooks/lib/$(uname -m)-linux-gnu"
    ln -sf "$bin/board/libhrxboardhooks.so" "$state/hooks/lib/$(uname -m)-linux-gnu/"
    if [ "$arch" = mips ]; then
        mkdir -p "$state/hooks/lib/mips-linux-gnu"
        ln -sf "$mips_bin/board/libhrxboardhooks.so" "$state/hooks/lib/mips-linux-gnu/"
    fi
    # board.sh by its own path: through a link it would look for its
    # scripts beside the link.
    cat > "$state/bin/board.sh" <<EOF
#!/bin/sh
# The board's own board.sh.
exec $here/board.sh "\$@"
EOF
    chmod +x "$state/bin/board.sh"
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
    cat > "$state/bin/board-task" <<EOF
#!/bin/sh
# Stops, starts or restarts one of the board's tasks.
exec $here/board.sh "\$@"
EOF
    chmod +x "$state/bin/board-task"

    start_task bridge
    if [ "$arch" = system ]; then
        # ipmitool for the machine's programs: listening before the
        # machine's emulator starts, which connects to it once for the
        # machine's life.
        start ipmitool-oracle "$board" ipmitool-oracle --state "$state" --port "$HRX_BOARD_ORACLE_PORT" \
            --program "$state/bin/board-ipmitool"
        wait_ready ipmitool-oracle "$(cat "$state/ipmitool-oracle.pid")"
        echo "board: up (system; engine on 127.0.0.1:$HRX_BOARD_PORT, the bridge for the machine's" \
            "queue relay on 127.0.0.1:$HRX_BOARD_RELAY_PORT, ipmitool for it on 127.0.0.1:$HRX_BOARD_ORACLE_PORT," \
            "logs in $state)"
        return
    fi
    if [ "$arch" = mips ]; then
        start_task queue-relay
        handler=$(cat "$state/queue-relay.pid")
    else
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

# mips_on_native PROGRAM: PROGRAM is a MIPS program and this board is
# native (said on standard error).
mips_on_native() {
    is_mips "$(command -v "$1" || echo "$1")" && [ "$arch" != mips ] &&
        echo "board: $1 is a MIPS program: run it on the MIPS board (board.sh --mips)" >&2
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

# The board's porting hooks (board/Hooks.cpp) for what runs on it from
# here on: each dynamic linker reads the path with its own $LIB, the
# native one the native build's library, the MIPS one (under qemu-mips)
# the MIPS build's, so that a program of either kind may start the other.
with_hooks() {
    export LD_PRELOAD="$state/hooks/"'$LIB'"/libhrxboardhooks.so${LD_PRELOAD:+ $LD_PRELOAD}"
}

shell_on_board() {
    with_hooks
    echo "board: a shell on the board; try 'hrx sensor list', 'board-ipmitool sdr elist';"
    echo "board: the tasks' logs are in $state; 'exit' leaves it"
    ${SHELL:-/bin/sh} -i
}

case "${1:-}" in
up) up ;;
down) down ;;
stop) stop_task "${2:?board.sh stop TASK}" ;;
start) start_task "${2:?board.sh start TASK}" ;;
restart) stop_task "${2:?board.sh restart TASK}" && start_task "$2" ;;
run)
    shift
    # Refused before the board comes up.
    mips_on_native "${1:?board.sh run COMMAND}" && exit 2
    trap down EXIT
    up
    status=0
    on_board "$@" || status=$?
    exit $status ;;
shell)
    trap down EXIT
    up
    status=0
    shell_on_board || status=$?
    exit $status ;;
# The first process of a board brought up from the machine: up until
# it is sent TERM (board.sh down), then down.
serve)
    trap 'down; exit 0' TERM INT
    up
    while :; do
        sleep 3600 &
        wait $! || true
    done ;;
# COMMAND (or the shell) on a board that is up, entered from the machine.
on-board)
    shift
    status=0
    if [ "${1:-}" = shell ]; then
        shell_on_board || status=$?
    else
        shift
        on_board "$@" || status=$?
    fi
    exit $status ;;
*) echo "board.sh: run COMMAND | shell | up | down" >&2; exit 2 ;;
esac
