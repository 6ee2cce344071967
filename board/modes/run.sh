#!/bin/sh
# board.sh run and shell, from the machine: COMMAND (or an interactive
# shell) on the board that is up, in its namespaces (enter.sh), or,
# without one or with --fresh, on a board of its own in a sandbox of its
# own, brought up for it and taken down after (board.sh run or shell
# there). A COMMAND given as a path runs by its absolute path, with its
# directory bound. COMMAND's status.
#   modes/run.sh [--fresh] [--bind DIR]... run COMMAND [ARG]... | shell
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
. "$(dirname "$0")/locations.sh"
. "$(dirname "$0")/record.sh"
fresh=
binds=
while [ $# -gt 0 ]; do
    case "$1" in
    --fresh) fresh=1; shift ;;
    --bind) binds="$binds --bind $2"; shift 2 ;;
    *) break ;;
    esac
done

if [ "$1" = run ]; then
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
    set -- run "$program" "$@"
fi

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
        nsenter -t "$init" $user -m -i -n -p -- "$here/modes/enter.sh" \
        "$record/root" "$(pwd)" $binds -- "$here/board.sh" on-board "$@"
fi
# shellcheck disable=SC2086 # the lists of binds
HRX_IN_SANDBOX= exec "$top/tests/sandbox.sh" --net $trees $binds -- "$here/board.sh" "$@"
