#!/bin/sh
# The library keeps the ABI of its record: no exported function or
# variable removed, and none of them, nor a type that they use, changed.
# Added functions and variables pass and are reported. scripts/update-abi.sh
# rewrites the records.
#   check-abi.sh LIBRARY RECORD
. "$(dirname "$0")/../scripts/help.sh"
set -eu
lib=$1 record=$2
[ -f "$record" ] || { echo "no ABI record $record: run scripts/update-abi.sh" >&2; exit 1; }
if ! report=$(abidiff --no-added-syms --no-show-locs --fail-no-debug-info "$record" "$lib" 2>&1); then
    echo "$report"
    echo "libHRXAPI's ABI differs from $record; if the change is intended (and the" >&2
    echo "SONAME follows an incompatible one), run scripts/update-abi.sh and commit abi/" >&2
    exit 1
fi
if ! abidiff --no-show-locs "$record" "$lib" >/dev/null; then
    abidiff --no-show-locs --added-fns --added-vars "$record" "$lib" || true
    echo "ABI as recorded in $record, with additions: scripts/update-abi.sh records them"
else
    echo "ABI as recorded in $record"
fi
