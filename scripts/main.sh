#!/bin/sh
# Installs what is needed, builds both targets and shows one command
# executed against the simulated BMC by each route, natively and on MIPS.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" >/dev/null
sandbox="$top/tests/sandbox.sh --bind $top --"
echo "== native"
$sandbox "$top/build/native/tools/hrx-route-demo"
echo "== mips (qemu-mips)"
$sandbox qemu-mips -L /usr/mips-linux-gnu "$top/build/mips/tools/hrx-route-demo"
