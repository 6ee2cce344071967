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
# Each mode's work is a script of its own in modes/: from the machine,
# up.sh, down.sh and run.sh (run and shell; enter.sh, the program that
# runs in the namespaces of the board that is up); inside a board,
# tasks.sh (up, down, stop, start, restart, and serve: the first process
# of a board brought up from the machine) and on-board.sh (run and
# shell there). board.sh takes the options, checks the command line and
# hands it to its mode.
modes=$(cd "$(dirname "$0")" && pwd)/modes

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

# From the machine: a board needs a sandbox of its own, with its own
# network (even inside another sandbox, whose loopback may be the
# machine's).
# shellcheck disable=SC2086 # the lists of binds
if [ "${HRX_SANDBOX_NET:-}" != 1 ]; then
    case "${1:-}" in
    up) [ $# = 1 ] || usage; exec "$modes/up.sh" $binds ;;
    down) [ $# = 1 ] || usage; exec "$modes/down.sh" ;;
    run) [ $# -ge 2 ] || usage; exec "$modes/run.sh" ${fresh:+--fresh} $binds "$@" ;;
    shell) [ $# = 1 ] || usage; exec "$modes/run.sh" ${fresh:+--fresh} $binds shell ;;
    *) usage ;;
    esac
fi

# Inside a board.
case "${1:-}" in
up|down|serve) exec "$modes/tasks.sh" "$1" ;;
stop) exec "$modes/tasks.sh" stop "${2:?board.sh stop TASK}" ;;
start) exec "$modes/tasks.sh" start "${2:?board.sh start TASK}" ;;
restart) exec "$modes/tasks.sh" restart "${2:?board.sh restart TASK}" ;;
run)
    shift
    : "${1:?board.sh run COMMAND}"
    exec "$modes/on-board.sh" run "$@" ;;
shell) exec "$modes/on-board.sh" shell ;;
# COMMAND (or the shell) on a board that is up, entered from the machine.
on-board) shift; exec "$modes/on-board.sh" entered "$@" ;;
*) echo "board.sh: run COMMAND | shell | up | down" >&2; exit 2 ;;
esac
