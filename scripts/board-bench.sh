#!/bin/sh
# Builds natively and times the demo board: the SDR walk and the console
# tool's sensor list beside the bridge's round trip to the BMC engine.
#   scripts/board-bench.sh [google-benchmark flags]
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
(cd "$top" && cmake --preset native >/dev/null && cmake --build --preset native -j "$(nproc)" --target hrx-board hrx hrx-board-bench)
exec "$top/board/board.sh" --fresh run "$top/build/native/bench/hrx-board-bench" "$@"
