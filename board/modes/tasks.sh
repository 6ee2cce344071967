#!/bin/sh
# The board's tasks, inside a board (board.sh there): up starts the engine
# and the BMC's tasks around it and returns once each is ready (one that
# never gets ready fails it, its log shown); down stops them; stop, start
# and restart kill one of the message handler's tasks (SIGKILL, as a
# crash would), start it again as the board did, or both; serve, the
# first process of a board brought up from the machine, brings the board
# up and keeps it up until it is sent TERM, then takes it down.
#   modes/tasks.sh up | down | serve | stop TASK | start TASK | restart TASK
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
. "$(dirname "$0")/locations.sh"
. "$(dirname "$0")/inside.sh"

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
    cat > "$state/bin/board-ipmitool" <<EOS
#!/bin/sh
# ipmitool on the board's BMC engine.
exec ipmitool -I lanplus -C 3 -H 127.0.0.1 -p $HRX_BOARD_PORT -U $HRX_BOARD_USER -f $HRX_BOARD_PASSWORD_FILE "\$@"
EOS
    chmod +x "$state/bin/board-ipmitool"
    mkdir -p "$state/hooks/lib/$(uname -m)-linux-gnu"
    ln -sf "$bin/board/libhrxboardhooks.so" "$state/hooks/lib/$(uname -m)-linux-gnu/"
    if [ "$arch" = mips ]; then
        mkdir -p "$state/hooks/lib/mips-linux-gnu"
        ln -sf "$mips_bin/board/libhrxboardhooks.so" "$state/hooks/lib/mips-linux-gnu/"
    fi
    # board.sh by its own path: through a link it would look for its
    # scripts beside the link.
    cat > "$state/bin/board.sh" <<EOS
#!/bin/sh
# The board's own board.sh.
exec $here/board.sh "\$@"
EOS
    chmod +x "$state/bin/board.sh"
    if [ "$arch" = mips ]; then
        cat > "$state/bin/hrx" <<EOS
#!/bin/sh
# The console tool of the board's processor.
exec $qemu $mips_bin/tools/hrx "\$@"
EOS
        chmod +x "$state/bin/hrx"
    fi

    sdrcomp -8 -r -o "$state/sdr.bin" "$here/data/sdr.txt"
    "$board" prepare --state "$state" --data "$here/data" --sdr-image "$state/sdr.bin" \
        --sdr-file "/conf/$HRX_PLATFORM_NAME-sdr.dat" $engine
    check_engine_file
    echo 1 > "$state/power"

    # -n: no console (it needs none in the background); -p: nothing kept.
    start ipmi_sim ipmi_sim -c "$state/lan.conf" -f "$state/board.emu" -p -s "$state" -n
    cat > "$state/bin/board-task" <<EOS
#!/bin/sh
# Stops, starts or restarts one of the board's tasks.
exec $here/board.sh "\$@"
EOS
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

case "${1:-}" in
up) up ;;
down) down ;;
stop) stop_task "$2" ;;
start) start_task "$2" ;;
restart) stop_task "$2" && start_task "$2" ;;
serve)
    trap 'down; exit 0' TERM INT
    up
    while :; do
        sleep 3600 &
        wait $! || true
    done ;;
*) echo "tasks.sh: up | down | serve | stop TASK | start TASK | restart TASK" >&2; exit 2 ;;
esac
