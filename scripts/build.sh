#!/bin/sh
# Configures and builds both targets: build/native and build/mips (the
# presets native and mips of CMakePresets.json).
#   scripts/build.sh
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
cd "$top"
for target in native mips; do
    echo "== build: $target"
    cmake --preset $target
    cmake --build --preset $target -j "$jobs"
done
