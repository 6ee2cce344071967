#!/bin/sh
# System calls per named-pipe exchange on each side, the library's and
# its floor's (bench/PipeExchange.h), natively (strace) and under
# qemu-mips (its own syscall log): each side runs in its own process,
# traced alone, and the count per exchange is the difference between a
# run of 300 and one of 100 exchanges, divided by 200.
#   scripts/syscalls.sh [native|mips]...   (after a build of both)
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --inside ]; then
    # In the sandbox: --inside TARGET MODE COUNT LENGTH OUT
    target=$2 mode=$3 count=$4 length=$5 out=$6
    probe=$top/build/$target/probes/hrx-exchange-probe
    if [ "$target" = mips ]; then
        trace() { log=$1; shift; qemu-mips -L /usr/mips-linux-gnu -d strace -D "$log" "$@"; }
    else
        trace() { log=$1; shift; strace -qq -o "$log" "$@"; }
    fi
    trace "$out.handler" "$probe" serve "$length" >"$out.pid" &
    until [ -s "$out.pid" ] && [ -p /var/BenchPongQ ]; do sleep 0.05; done
    trace "$out.caller" "$probe" "$mode" "$count" "$length"
    sleep 0.2
    kill "$(cat "$out.pid")"
    wait 2>/dev/null || true
    exit 0
fi

# Syscall lines of a trace: strace writes one per call, qemu one per
# call of the process (its log is the process's own).
calls() { grep -cE '^([0-9]+ )?[a-z_0-9]+\(' "$1"; }

out=$top/build/syscalls
mkdir -p "$out"
printf '| Target | Side | Length | Library | Floor |\n|---|---|---|---|---|\n'
for target in ${*:-native mips}; do
    for length in 1 300; do
        for mode in library floor; do
            for count in 100 300; do
                "$top/tests/sandbox.sh" --bind "$top" -- "$0" --inside "$target" "$mode" "$count" "$length" \
                    "$out/$target-$mode-$length-$count"
            done
            for side in caller handler; do
                a=$(calls "$out/$target-$mode-$length-100.$side")
                b=$(calls "$out/$target-$mode-$length-300.$side")
                eval "${mode}_$side=$(( (b - a + 100) / 200 ))"
            done
        done
        echo "| $target | caller | $length | $library_caller | $floor_caller |"
        echo "| $target | handler | $length | $library_handler | $floor_handler |"
    done
done
