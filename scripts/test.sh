#!/bin/sh
# Installs what is needed, builds both targets and runs every test,
# natively and under qemu-mips.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
status=0
for target in native mips; do
    echo "== tests: $target"
    (cd "$top/build/$target" && ctest --output-on-failure -j "$(nproc)") || status=1
done
exit $status
