#!/bin/sh
# Runs the MIPS build's test programs on a real big-endian MIPS kernel:
# a Malta machine under qemu-system-mips, booted with the system tier's
# kernel (system/kernel.sh) and an initramfs of the build's programs,
# the cross toolchain's libraries and the project's init (system/init.c).
#   run.sh [--build DIR] [--limit SECONDS] [--output] [--board] [--kernel VMLINUX] 4k|16k
#          [PROGRAM]... [-- ARG...]
# --build names the MIPS build tree (build/mips by default); PROGRAMs
# (test_nvr, ...) choose among its test programs, all of them without
# one, or name one of its probes (hrx-exchange-probe, which only runs
# when named); ARGs go to every program (--gtest_filter=Image.*). It fails on a
# failing program, a kernel panic, or a machine still running after
# --limit seconds (1500 by default). --output shows every program's
# output, not only a failing one's. --kernel boots VMLINUX, one that
# system/kernel.sh made for the page size, instead of asking kernel.sh
# for it. No root is needed.
# --board runs the board's conformance program (ARGs go to it) on the
# demo board instead, its tasks in the machine: board/board.sh --system
# brings the engine, the bridge and the ipmitool oracle up here
# (HRX_BOARD_BIN, the native build tree), in a sandbox of their own, and
# the machine's queue relay and conformance program reach them through
# qemu's user network, led to that sandbox's loopback and nowhere else.
. "$(dirname "$0")/../scripts/help.sh"
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build/mips
limit=1500
output=
board=
kernel=
options=
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --limit) limit=$2; options="$options --limit $2"; shift 2 ;;
        --output) output=1; options="$options --output"; shift ;;
        --board) board=1; shift ;;
        --kernel) kernel=$2; shift 2 ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { sed -n '2,22s/^# \{0,1\}//p' "$0" >&2; exit 2; }
pages=$1
shift
case "$pages" in 4k|16k) ;; *) echo "run.sh: the page size is 4k or 16k, not $pages" >&2; exit 2 ;; esac
# What the machine is made of, before minutes go into its kernel.
[ -d "$build" ] || { echo "run.sh: no MIPS build tree at $build: cmake --preset mips && cmake --build --preset mips" >&2; exit 2; }
build=$(cd "$build" && pwd)
system=$build/system
need="$system/hrx-system-init $system/hrx-system-sleep $system/programs"
[ -z "$board" ] || need="$need $system/hrx-system-board $system/board"
for file in $need; do
    [ -f "$file" ] || { echo "run.sh: $file is not built: cmake --build $build" >&2; exit 2; }
done
if [ -z "$board" ]; then
    names=" "
    for arg; do
        [ "$arg" != -- ] || break
        names="$names$arg "
    done
    while read -r program; do
        [ "$names" = " " ] || case "$names" in *" ${program##*/} "*) ;; *) continue ;; esac
        [ -f "$program" ] || { echo "run.sh: $program is not built: cmake --build $build" >&2; exit 2; }
    done <"$system/programs"
else
    for program in $(sed -n 's/^[a-z]* //p' "$system/board"); do
        [ -f "$program" ] || { echo "run.sh: $program is not built: cmake --build $build" >&2; exit 2; }
    done
fi
[ -n "$kernel" ] || kernel=$("$here/kernel.sh" "$pages" "$system")

# The board's engine and bridge first, in their sandbox; this script
# again inside it, where the board is up (and the build machine's
# package database is out of sight).
if [ -n "$board" ] && [ "${HRX_BOARD_ARCH:-}" != system ]; then
    # shellcheck disable=SC2086 # the options given
    HRX_BOARD_MIPS_BIN=$build exec "$here/../board/board.sh" --system --fresh run "$here/run.sh" \
        --build "$build" $options --board --kernel "$kernel" "$pages" "$@"
fi
chosen=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    chosen="$chosen $1"
    shift
done
[ $# -gt 0 ] && shift
[ -z "$board" ] || [ -z "$chosen" ] || { echo "run.sh: --board runs the conformance program alone" >&2; exit 2; }

sysroot=/usr/mips-linux-gnu

# The kernel tree's own initramfs writer: it takes file names and device
# nodes from a list, so that no root is needed to make /dev/console.
gen_init_cpio=$kernel.gen_init_cpio

work=$(mktemp -d "$system/run-$pages.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
staged=$work/staged
list=$work/list

# A file of the machine at PATH, from SOURCE: stripped where it is a
# program or a library, its directories listed before it.
directories=" "
add_directories() {
    local dir=${1%/*}
    [ -n "$dir" ] || return 0
    case "$directories" in *" $dir "*) return 0 ;; esac
    add_directories "$dir"
    directories="$directories$dir "
    echo "dir $dir 0755 0 0" >>"$list"
}
add_file() { # PATH SOURCE
    add_directories "$1"
    # A link stays a link (the tool names the library by its file).
    if [ -L "$2" ]; then
        local target
        target=$(readlink "$2")
        echo "slink $1 $target 0777 0 0" >>"$list"
        case "$target" in
            /*) add_file "$target" "$target" ;;
            *) add_file "${1%/*}/$target" "${2%/*}/$target" ;;
        esac
        return
    fi
    mkdir -p "$staged${1%/*}"
    mips-linux-gnu-strip -o "$staged$1" "$2" 2>/dev/null || cp "$2" "$staged$1"
    echo "file $1 $staged$1 0755 0 0" >>"$list"
}

# Each program's libraries, and theirs, from its run path (the build
# tree's) or the cross toolchain's: all in /lib, where the loader looks
# when the run path is not on the machine. The machine has none of the
# build machine's directories: the programs' own, /tmp for one, is
# hidden behind each program's fresh /tmp.
added=" "
add_libraries() { # ELF
    local runpath name found dir
    runpath=$(mips-linux-gnu-readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' | tr : ' ')
    for name in $(mips-linux-gnu-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        case "$added" in *" $name "*) continue ;; esac
        added="$added$name "
        found=$sysroot/lib/$name
        for dir in $runpath; do
            if [ -e "$dir/$name" ]; then
                found=$dir/$name
                break
            fi
        done
        [ -e "$found" ] || { echo "run.sh: $1 needs $name, which is nowhere" >&2; exit 1; }
        add_file "/lib/$name" "$found"
        add_libraries "$found"
    done
}

: >"$list"
echo "nod /dev/console 0600 0 0 c 5 1" >>"$list"
add_file /init "$system/hrx-system-init"
add_file /bin/sleep "$system/hrx-system-sleep"
add_file /lib/ld.so.1 "$sysroot/lib/ld.so.1"
mkdir -p "$staged/system"
echo "limit 600" >"$staged/system/run"
[ -z "$output" ] || echo "output all" >>"$staged/system/run"
echo "interface lo" >>"$staged/system/run"
count=0
# The board: its tasks' program, its files as the board prepared them
# here, and the starter that runs the tasks around the conformance
# program, and the board's tool for it. qemu's user network gives the
# machine 10.0.2.15/24 and leads 10.0.2.100:7000 to the bridge and
# 10.0.2.100:7001 to the ipmitool oracle beside it.
network="-net none"
relay=10.0.2.100:7000
oracle=10.0.2.100:7001
if [ -n "$board" ]; then
    sed -n 's/^tasks //p;s/^program //p;s/^tool //p' "$system/board" >"$work/board"
    { read -r tasks && read -r program && read -r tool; } <"$work/board"
    add_file /board/hrx-board "$tasks"
    add_libraries "$tasks"
    add_file /board/hrx "$tool"
    add_libraries "$tool"
    add_file "/board/${program##*/}" "$program"
    add_libraries "$program"
    for file in PMConfig.dat "$HRX_PLATFORM_NAME-sdr.dat" SEL.dat; do
        add_directories "/board/conf/$file"
        echo "file /board/conf/$file /conf/$file 0644 0 0" >>"$list"
    done
    add_file /board/hrx-system-board "$system/hrx-system-board"
    echo "interface eth0 10.0.2.15/24" >>"$staged/system/run"
    for arg in --relay "$relay" --oracle "$oracle" --platform "$HRX_PLATFORM_NAME" "/board/${program##*/}"; do
        echo "arg $arg" >>"$staged/system/run"
    done
    echo "program /board/hrx-system-board" >>"$staged/system/run"
    count=1
    # The NIC without a boot ROM: the machine boots its kernel directly.
    network="-netdev user,id=board,restrict=on,guestfwd=tcp:$relay-tcp:127.0.0.1:$HRX_BOARD_RELAY_PORT"
    network="$network,guestfwd=tcp:$oracle-tcp:127.0.0.1:$HRX_BOARD_ORACLE_PORT -device pcnet,netdev=board,romfile="
fi
for arg; do
    echo "arg $arg" >>"$staged/system/run"
done
while [ -z "$board" ] && read -r program; do
    name=${program##*/}
    if [ -n "$chosen" ]; then
        case " $chosen " in *" $name "*) ;; *) continue ;; esac
    fi
    add_file "/programs/$name" "$program"
    add_libraries "$program"
    echo "program /programs/$name" >>"$staged/system/run"
    count=$((count + 1))
done <<EOF
$(cat "$system/programs"; [ -z "$chosen" ] || cat "$system/probes" 2>/dev/null)
EOF
[ "$count" -gt 0 ] || { echo "run.sh: no program of$chosen in $system/programs" >&2; exit 2; }
add_directories /system/run
echo "file /system/run $staged/system/run 0644 0 0" >>"$list"
for dir in /proc /sys /run /var /conf /tmp; do
    echo "dir $dir 0755 0 0" >>"$list"
done
"$gen_init_cpio" "$list" >"$work/initramfs.cpio"

# The machine powers itself off when the init is done; a panic resets
# it, which ends qemu as well (-no-reboot).
console=$work/console
echo "run.sh: booting $(basename "$kernel") with $count programs"
status=0
timeout -k 10 "$limit" qemu-system-mips -M malta -m 256 -no-reboot \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 rdinit=/init" \
    -vga none -display none -monitor none -serial stdio $network </dev/null >"$console" || status=$?
tr -d '\r' <"$console"

if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "run.sh: the machine was still running after $limit s" >&2
    exit 1
fi
if grep -q "Kernel panic" "$console"; then
    echo "run.sh: the kernel panicked" >&2
    exit 1
fi
summary=$(tr -d '\r' <"$console" | sed -n 's/^hrx-system: \([0-9]*\) of \([0-9]*\) programs passed$/\1 \2/p')
if [ "$summary" != "$count $count" ]; then
    echo "run.sh: not every program passed:" >&2
    tr -d '\r' <"$console" | grep '^hrx-system: FAIL' >&2 || echo "run.sh: the init gave no result" >&2
    exit 1
fi
