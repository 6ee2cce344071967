#!/bin/sh
# board.sh up, from the machine: a board in the background, in a sandbox
# of its own whose first process is board.sh serve, with its record in
# HRX_BOARD_UP_DIR (record.sh); returns once its tasks are up, or shows
# the board's log and fails. A second up says that a board is up.
#   modes/up.sh [--bind DIR]...
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
. "$(dirname "$0")/locations.sh"
. "$(dirname "$0")/record.sh"
binds="$*"

if [ -n "$(up_pid)" ]; then
    echo "board.sh: a board is up ($(cat "$record/arch"), $record): board.sh run COMMAND, board.sh down" >&2
    exit 1
fi
rm -rf "$record"
mkdir -p "$record/root"
echo "$arch" > "$record/arch"
# shellcheck disable=SC2086 # the lists of binds
HRX_IN_SANDBOX= setsid "$top/tests/sandbox.sh" --root "$record/root" --net $trees $binds -- \
    "$here/board.sh" serve </dev/null >"$record/log" 2>&1 &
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
