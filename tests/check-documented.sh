#!/bin/sh
# Every exported name is declared with HRX_EXPORT in a public header, and
# every such declaration (or the run of declarations it belongs to)
# follows a comment that documents it.
#   check-documented.sh INCLUDE-DIR EXPECTED-NAMES
. "$(dirname "$0")/../scripts/help.sh"
set -eu
include=$1 expected=$2
status=0
headers=$(find "$include" -name '*.h' | sort)

# shellcheck disable=SC2086 # the header list is words
# A run of declarations on consecutive lines shares the comment above it.
undocumented=$(awk '
    FNR == 1 { prev = ""; above = "" }
    /^HRX_EXPORT/ && above !~ /^HRX_EXPORT/ && prev !~ /\*\/[ \t]*$/ { print FILENAME ":" FNR ": " $0 }
    { above = $0 }
    NF { prev = $0 }' $headers)
if [ -n "$undocumented" ]; then
    echo "declarations without a comment:" >&2
    echo "$undocumented" >&2
    status=1
fi

while read -r name; do
    # shellcheck disable=SC2086
    grep -qE "^HRX_EXPORT[^;]*[^A-Za-z0-9_]$name(\[|\(|;)" $headers ||
        { echo "$name is exported but declared in no header with HRX_EXPORT" >&2; status=1; }
done <"$expected"
[ $status = 0 ] && echo "every exported name is declared and documented"
exit $status
