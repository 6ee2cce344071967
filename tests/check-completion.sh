#!/bin/bash
# hrx's bash completion in plain bash, without bash-completion's helpers:
# each line typed so far (the word under the cursor last) completes to
# the words the tool's help gives, with nothing on standard error.
#   check-completion.sh COMPLETION-SCRIPT HRX-DIR
. "$(dirname "$0")/../scripts/help.sh"
set -eu
completion=$1
PATH=$2:$PATH
work=$(mktemp -d "${TMPDIR:-/tmp}/hrx-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
touch "$work/image.dat"
cd "$work"
. "$completion"
failed=0
# line typed | completions expected
while IFS='|' read -r line expected; do
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _hrx 2>"$work/err" || true
    got="${COMPREPLY[*]}"
    if [[ $got != "$expected" || -s "$work/err" ]]; then
        echo "'$line': '$got' ($(cat "$work/err")), not '$expected'" >&2
        failed=1
    fi
done <<'CASES'
hrx se|sel sensor
hrx sel |info alloc list add delete time clear reverse
hrx --no|--no-cache
hrx --tr|--trace
hrx --no-cache sdr cache |refresh clear info
hrx sdr cache r|refresh
hrx sel time |get set
hrx device watchdog o|off
hrx device reset |warm cold
hrx sdr dump im|image.dat
hrx help ch|chassis
hrx --ti|--timeout
hrx --timeout 3 chassis power c|cycle
hrx nvr read im|image.dat
CASES
exit $failed
