#!/bin/sh
# Rewrites the ABI records abi/libHRXAPI.<processor>.abi from the native
# and the MIPS build, which it brings up to date first. Run it when the exported
# interface changes on purpose, and commit the records with the change;
# the abi test compares every build with them.
#   scripts/update-abi.sh
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" >/dev/null
mkdir -p "$top/abi"
for target in native mips; do
    build=$top/build/$target
    record=$(sed -n 's/^HRX_ABI_RECORD:INTERNAL=//p' "$build/CMakeCache.txt")
    # Locations and build paths are left out, so that the record does not
    # change with the checkout's place or with edits that move lines.
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$record" "$build/libHRXAPI.so.1"
    sed -i "s|path='$top/|path='|" "$record"
    echo "wrote $record"
done
