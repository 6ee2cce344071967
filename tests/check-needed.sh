#!/bin/sh
# Fails when the executable needs a C++ runtime at run time (the board
# has neither libstdc++ nor libgcc_s) or libfreeipmi (the board's tool
# stands on the library alone).
#   check-needed.sh READELF EXECUTABLE
. "$(dirname "$0")/../scripts/help.sh"
set -eu
needed=$("$1" -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$2 needs:" $needed
for lib in $needed; do
    case $lib in
    libstdc++* | libgcc_s* | libfreeipmi*)
        echo "check-needed: $2 needs $lib" >&2
        exit 1
        ;;
    esac
done
