#!/bin/sh
# board.sh down, from the machine: the board that is up goes down, its
# record with it; fails when no board is up.
#   modes/down.sh
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
. "$(dirname "$0")/locations.sh"
. "$(dirname "$0")/record.sh"

pid=$(up_pid)
if [ -z "$pid" ]; then
    echo "board.sh: no board is up ($record)" >&2
    exit 1
fi
# Its serving process (the child of the namespaces' first one, which
# ignores TERM) takes the tasks down and ends, and the namespaces with it.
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
