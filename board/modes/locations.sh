# Sourced by board.sh's modes (board/modes/*.sh): where the board's
# programs are, from board.sh's own location. here: board.sh's directory;
# bin: the native programs (board/hrx-board, board/libhrxboardhooks.so);
# tools: where hrx is; prefix: the installed tree's, which the board sees
# (empty in a source tree); mips_bin: the MIPS board's programs; arch:
# the board's processor (board.sh exports HRX_BOARD_ARCH).
here=$(cd "$(dirname "$0")/.." && pwd)
top=$(dirname "$here")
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
arch=${HRX_BOARD_ARCH:-native}
