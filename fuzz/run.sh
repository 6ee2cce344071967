#!/bin/sh
# One run of a fuzz target inside the sandbox: the committed seeds, then
# SECONDS of fuzzing, with new inputs kept in the sandbox's /tmp.
#   run.sh FUZZER SEED-DIR SECONDS [libFuzzer flags]
. "$(dirname "$0")/../scripts/help.sh"
set -eu
fuzzer=$1 seeds=$2 seconds=$3
shift 3
work=$(mktemp -d /tmp/fuzz.XXXXXX)
exec "$fuzzer" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 "$@" "$work" "$seeds"
