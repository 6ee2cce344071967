#!/bin/sh
# Builds natively and runs the benchmarks inside the sandbox.
#   scripts/bench.sh [google-benchmark flags, e.g. --benchmark_filter=SEL]
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
(cd "$top" && cmake --preset native >/dev/null && cmake --build --preset native -j "$(nproc)" --target hrx-bench)
exec "$top/tests/sandbox.sh" --bind "$top" -- "$top/build/native/bench/hrx-bench" "$@"
