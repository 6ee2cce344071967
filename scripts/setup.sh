#!/bin/sh
# Installs what building and testing need on Debian 12: as root, or with
# sudo. Without either it names the packages that are missing and how to
# install them, and stops.
# As a normal user the tests and the demo board run in user namespaces
# (tests/sandbox.sh): it checks that this kernel lets a user make them.
#   scripts/setup.sh
. "$(dirname "$0")/help.sh"
set -eu
packages="cmake make g++ gcc g++-mips-linux-gnu qemu-user googletest libgtest-dev libbenchmark-dev util-linux binutils pkgconf abigail-tools dpkg-dev file python3 clang-14 libclang-rt-14-dev valgrind lintian"
# The demo board and the conformance tests: the BMC engine, ipmitool to
# check it from outside, libfreeipmi for the bridge, ip for its loopback;
# strace for scripts/syscalls.sh.
packages="$packages openipmi ipmitool libfreeipmi-dev iproute2 strace"
# ipmi-sensors and ipmi-sel, beside which docs/hrx.md compares the tool.
packages="$packages freeipmi-tools"
# The musl build (the preset musl): its C library and musl-gcc.
packages="$packages musl-dev musl-tools"
# The format check (tests/check-format.sh): the formatter that CI has.
packages="$packages clang-format-14"
# The system tier (system/): the kernel's source and what building it
# needs, and the machine that boots it.
packages="$packages linux-source-6.1 qemu-system-mips bc bison flex xz-utils"
missing=
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    how=
    if [ "$(id -u)" = 0 ]; then
        how=root
    elif command -v sudo >/dev/null; then
        how=sudo
    fi
    if [ -n "$how" ]; then
        sudo=; [ "$how" = sudo ] && sudo=sudo
        { $sudo apt-get update &&
            DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing; } || how=
    fi
    if [ -z "$how" ]; then
        echo "setup.sh: these Debian packages are missing:$missing" >&2
        echo "setup.sh: install them as root (for instance after su -), then run this again:" >&2
        echo "    apt-get update && apt-get install --no-install-recommends$missing" >&2
        exit 1
    fi
fi

if [ "$(id -u)" != 0 ] &&
    ! unshare --user --map-root-user --mount --ipc --net --pid --fork true 2>/dev/null; then
    echo "setup.sh: this kernel doesn't let $(id -un) make user namespaces, in which the tests" >&2
    echo "setup.sh: and the demo board run without root. As root, allow them:" >&2
    echo "    sysctl -w kernel.unprivileged_userns_clone=1   # Debian's kernels (1 by default)" >&2
    echo "    sysctl -w user.max_user_namespaces=15000       # when it is 0" >&2
    echo "setup.sh: (in a container its runtime must allow them as well), or run as root." >&2
    exit 1
fi
