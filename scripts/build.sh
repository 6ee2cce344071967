#!/bin/sh
# Configures and builds both targets: build/native and build/mips.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
cmake -S "$top" -B "$top/build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build/native" -j "$jobs"
cmake -S "$top" -B "$top/build/mips" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mips-linux-gnu.cmake"
cmake --build "$top/build/mips" -j "$jobs"
