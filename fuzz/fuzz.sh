#!/bin/sh
# Longer fuzzing: builds the fuzz targets (sanitizer preset) and runs
# them at once, each in its own sandbox, for SECONDS each (default 600).
# New inputs are kept in build/sanitize/fuzz/work/TARGET, inputs that
# fail in build/sanitize/fuzz/artifacts; one line per target at the end.
#   fuzz/fuzz.sh [SECONDS] [TARGET]...
. "$(dirname "$0")/../scripts/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-$(cd "$top/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')}
"$top/scripts/setup.sh"
cd "$top"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$(nproc)" --target $targets
out=$top/build/sanitize/fuzz
mkdir -p "$out/artifacts"
for t in $targets; do
    mkdir -p "$out/work/$t"
    "$top/tests/sandbox.sh" --bind "$top" -- "$out/$t" -max_total_time="$seconds" -max_len=70000 \
        -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
        "$out/work/$t" "$top/fuzz/corpus/$t" >"$out/$t.log" 2>&1 &
done
status=0
wait || status=1
for t in $targets; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
    found=$(ls "$out/artifacts" | grep -c "^$t-" || true)
    echo "$t: ${runs:-?} executions, $found failing inputs (log: $out/$t.log)"
    [ "$found" = 0 ] && [ -n "$runs" ] || status=1
done
exit $status
