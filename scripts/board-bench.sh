#!/bin/sh
# Builds natively and times the demo board: the SDR walk and the console
# tool's sensor list beside the bridge's round trip to the BMC engine.
#   scripts/board-bench.sh [google-benchmark flags]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/native" -j "$(nproc)" --target hrx-board hrx hrx-board-bench
exec "$top/board/board.sh" run "$top/build/native/board/hrx-board-bench" "$@"
