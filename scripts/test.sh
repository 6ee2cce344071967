#!/bin/sh
# Installs what is needed, builds both targets and runs every test,
# natively and under qemu-mips, and on a real MIPS kernel under
# qemu-system-mips (system/: the test programs, and the demo board's
# tasks with its conformance program), the libraries and the C tests on
# musl, then builds and checks the .deb packages.
#   scripts/test.sh
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
status=0
for target in native mips; do
    echo "== tests: $target"
    (cd "$top/build/$target" && ctest --output-on-failure -j "$(nproc)") || status=1
done
# The libraries and the C tests on musl instead of glibc.
echo "== tests: musl"
(cd "$top" && cmake --preset musl >/dev/null && cmake --build --preset musl -j "$(nproc)" &&
    ctest --preset musl -j "$(nproc)") || status=1
# The whole suite again under ASan and UBSan, with a short run of each
# fuzz target.
echo "== tests: sanitize"
(cd "$top" && cmake --preset sanitize >/dev/null && cmake --build --preset sanitize -j "$(nproc)" &&
    ctest --preset sanitize -j "$(nproc)") || status=1
echo "== packages"
"$top/scripts/package.sh" || status=1
exit $status
