#!/bin/sh
# Installs a build tree into a scratch prefix, checks the installed tree,
# then builds consumer.c, consumer.cpp and consumer-decode.c against it
# twice, with pkg-config and with find_package(HRXAPI), and runs all six programs
# (under the target's emulator when it has one), then runs hrx device info
# on the demo board of the installed tree, where it has one. Run it in the
# sandbox: the programs create and use System V segments.
#   check-install.sh --build DIR --cc CC --cxx CXX [--toolchain FILE] [--emulator CMD]
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build='' cc='' cxx='' toolchain='' emulator=''
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2 ;;
        --cc) cc=$2 ;;
        --cxx) cxx=$2 ;;
        --toolchain) toolchain=$2 ;;
        --emulator) emulator=$(printf '%s' "$2" | tr ';' ' ') ;;
        *) echo "check-install.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done

work=$(mktemp -d "${TMPDIR:-/tmp}/hrx-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "check-install.sh: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

pc=$(find "$prefix" -name hrxapi.pc)
[ -n "$pc" ] || fail "no hrxapi.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for file in include/HRXAPI.h include/hrxhost.h include/hrxapi/core.h include/hrxapi/host.h; do
    [ -f "$prefix/$file" ] || fail "$file not installed"
done
[ -f "$libdir/cmake/HRXAPI/HRXAPIConfig.cmake" ] || fail "no CMake package in $libdir/cmake/HRXAPI"
for pc_file in hrxhost hrxdecode; do
    [ -f "$libdir/pkgconfig/$pc_file.pc" ] || fail "no $pc_file.pc"
done
[ -f "$prefix/include/hrxdecode.h" ] || fail "include/hrxdecode.h not installed"
# The link name and the SONAME link lead to the one real file.
for lib in libHRXAPI libhrxhost libhrxdecode; do
    [ "$(readlink "$libdir/$lib.so")" = "$lib.so.1" ] || fail "$lib.so does not link to $lib.so.1"
    real=$(readlink "$libdir/$lib.so.1")
    [ -f "$libdir/$real" ] && [ ! -L "$libdir/$real" ] || fail "$lib.so.1 does not link to a file"
done

export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
[ "$(pkg-config --variable=prefix hrxapi)" = "$prefix" ] || fail "hrxapi.pc names prefix $(pkg-config --variable=prefix hrxapi)"
cflags=$(pkg-config --cflags hrxapi hrxhost)
libs=$(pkg-config --libs hrxapi hrxhost)
rpath="-Wl,-rpath,$(pkg-config --variable=libdir hrxapi)"
mkdir "$work/pc"
# shellcheck disable=SC2086 # the flags are lists
"$cc" -Wall -Wextra -Werror $cflags "$here/consumer.c" -o "$work/pc/consumer-c" $libs $rpath
# shellcheck disable=SC2086
"$cxx" -Wall -Wextra -Werror -fno-pie -no-pie $cflags "$here/consumer.cpp" -o "$work/pc/consumer-cpp" $libs $rpath
# shellcheck disable=SC2046 # the flags are lists
"$cc" -Wall -Wextra -Werror $(pkg-config --cflags hrxdecode) "$here/consumer-decode.c" -o "$work/pc/consumer-decode" \
    $(pkg-config --libs hrxdecode) $rpath

# Without the emulator the consumer's CMake needs no toolchain file.
configure="cmake -S $here -B $work/cmake -DHRXAPI_DIR=$libdir/cmake/HRXAPI -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx"
[ -z "$toolchain" ] || configure="$configure -DCMAKE_TOOLCHAIN_FILE=$toolchain"
$configure >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package build: configure failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package build failed"; }

for program in pc/consumer-c pc/consumer-cpp pc/consumer-decode cmake/consumer-c cmake/consumer-cpp cmake/consumer-decode; do
    printf '%-20s ' "$program:"
    $emulator "$work/$program" || fail "$program failed"
done

# The demo board from the installed tree, where the build has one (its
# bridge is built natively): hrx device info by the installed hrx on a
# fresh board of the installed hrx-demo-board, no build tree named.
# (Up and down, from a record outside any sandbox, are scripts/package.sh's.)
# The board's man page is built where the board is installed.
if [ -f "$build/board/hrx-demo-board.1.gz" ]; then
    [ -x "$prefix/bin/hrx-demo-board" ] || fail "bin/hrx-demo-board not installed"
    env -u HRX_BOARD_BIN -u HRX_BOARD_MIPS_BIN -u HRX_BOARD_ARCH LD_LIBRARY_PATH="$libdir" \
        "$prefix/bin/hrx-demo-board" run sh -c 'command -v hrx && command -v hrx-board && hrx device info' \
        >"$work/board.log" 2>&1 || { cat "$work/board.log"; fail "hrx device info failed on the installed board"; }
    { grep -qxF "$prefix/bin/hrx" "$work/board.log" &&
        grep -qxF "$prefix/lib/hrx-demo-board/board/hrx-board" "$work/board.log" &&
        grep -q '^Firmware  *: 1\.23$' "$work/board.log" && grep -qx 'board: down' "$work/board.log"; } ||
        { cat "$work/board.log"; fail "the installed board: not the installed hrx and hrx-board, or no firmware 1.23"; }
    echo "installed board:     hrx device info by the installed hrx: $(grep '^Firmware' "$work/board.log" | tr -s ' ')"
fi
