#!/bin/sh
# The library exports exactly the expected names and needs libc alone.
#   check-exports.sh LIBRARY NM READELF EXPECTED-NAMES
. "$(dirname "$0")/../scripts/help.sh"
set -eu
lib=$1 nm=$2 readelf=$3 expected=$4
actual=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -v '^HRXAPI_1$' | sort -u)
if ! diff -u "$expected" - <<EOT
$actual
EOT
then
    echo "export list differs from $expected" >&2
    exit 1
fi
needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
    echo "NEEDED is not libc alone: $needed" >&2
    exit 1
fi
soname=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libHRXAPI.so.1" ] || { echo "SONAME is $soname" >&2; exit 1; }
echo "exports and NEEDED as expected"
