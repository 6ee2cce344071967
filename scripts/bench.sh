#!/bin/sh
# Builds natively and runs the benchmarks inside the sandbox.
#   scripts/bench.sh [google-benchmark flags, e.g. --benchmark_filter=BM_Sel]
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
(cd "$top" && cmake --preset native >/dev/null && cmake --build --preset native -j "$(nproc)" --target hrx-bench)
bench=$top/build/native/bench/hrx-bench
# A filter that matches nothing would run nothing and pass: it fails.
for arg; do
    case "$arg" in
        --benchmark_filter=*)
            if [ -z "$("$top/tests/sandbox.sh" --bind "$top" -- "$bench" --benchmark_list_tests "$arg" 2>/dev/null)" ]; then
                echo "bench.sh: ${arg#--benchmark_filter=} matches no benchmark (case counts); they are:" >&2
                "$top/tests/sandbox.sh" --bind "$top" -- "$bench" --benchmark_list_tests >&2
                exit 2
            fi ;;
    esac
done
exec "$top/tests/sandbox.sh" --bind "$top" -- "$bench" "$@"
