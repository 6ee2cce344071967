#!/bin/sh
# Installs what is needed and builds both targets, then shows the library
# at work:
#   scripts/main.sh          one command by each route on both targets,
#                            then the demo board: up, a tour with the
#                            console tool, down (nothing is left running),
#                            natively and on mips
#   scripts/main.sh --shell  the demo board with a shell on it, for
#                            exploring; leaving the shell takes it down
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# The build's own lines go to its log; here, each target's progress.
log=$top/build/build.log
mkdir -p "$top/build"
echo "== building build/native and build/mips (minutes the first time; the whole output: $log)"
{ "$top/scripts/build.sh" 2>&1 || echo "build.sh: failed with status $?"; } | tee "$log" |
    awk '/^== build: / { print "   " $3; last = -10; fflush() }
         /^\[ *[0-9]+%\]/ { p = substr($0, 2, 3) + 0; if (p >= last + 10) { printf "   %s %3d%%\n", "", p; last = p; fflush() } }'
if grep -q '^build.sh: failed' "$log"; then
    tail -n 40 "$log" >&2
    echo "main.sh: the build failed (above; all of it in $log)" >&2
    exit 1
fi
if [ "${1:-}" = --shell ]; then
    exec "$top/board/board.sh" --fresh shell
fi
sandbox="$top/tests/sandbox.sh --bind $top --"
echo "== one command by each route, native"
$sandbox "$top/build/native/probes/hrx-route-demo"
echo "== the same on mips (qemu-mips)"
$sandbox qemu-mips -L /usr/mips-linux-gnu "$top/build/mips/probes/hrx-route-demo"
echo "== the demo board"
"$top/board/board.sh" --fresh run "$top/board/tour.sh"
echo "== the demo board on mips: its tasks, the tool and the library under qemu-mips"
"$top/board/board.sh" --fresh --mips run "$top/board/tour.sh"
