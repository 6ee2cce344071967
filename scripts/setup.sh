#!/bin/sh
# Installs what building and testing need on Debian 12 (as root, or with sudo).
set -eu
packages="cmake make g++ gcc g++-mips-linux-gnu qemu-user googletest libgtest-dev libbenchmark-dev util-linux binutils pkgconf abigail-tools dpkg-dev file python3 clang-14 libclang-rt-14-dev valgrind"
# The demo board and the conformance tests: the BMC engine, ipmitool to
# check it from outside, libfreeipmi for the bridge, ip for its loopback;
# strace for scripts/syscalls.sh.
packages="$packages openipmi ipmitool libfreeipmi-dev iproute2 strace"
missing=
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
