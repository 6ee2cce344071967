#!/bin/sh
# Builds the .deb packages (libhrxapi1, libhrxapi-dev) for amd64 and mips
# into build/packages, then checks the amd64 ones: dpkg installs them into
# a scratch root, and a program built there against the installed headers
# and libraries runs (in the sandbox).
#   scripts/package.sh [--install]
# --install also installs the amd64 packages on this machine with dpkg -i.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/packages
system_install=
[ "${1:-}" = --install ] && system_install=1
jobs=$(nproc)
"$top/scripts/setup.sh"
mkdir -p "$out"

for target in native mips; do
    build=$top/build/deb-$target
    toolchain=
    cc=gcc
    if [ $target = mips ]; then
        toolchain=-DCMAKE_TOOLCHAIN_FILE=$top/cmake/mips-linux-gnu.cmake
        cc=mips-linux-gnu-gcc
    fi
    multiarch=$($cc -print-multiarch)
    cmake -S "$top" -B "$build" $toolchain -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
        -DHRX_BUILD_TESTS=OFF -DHRX_BUILD_TOOLS=OFF -DHRX_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target HRXAPI hrxhost >/dev/null
    (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
done
rm -rf "$out/_CPack_Packages"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$top/build/deb-native/CMakeCache.txt")-1
for arch in amd64 mips; do
    for package in libhrxapi1 libhrxapi-dev; do
        deb=$out/${package}_${version}_$arch.deb
        [ -f "$deb" ] || { echo "package.sh: $deb was not built" >&2; exit 1; }
        echo "== $(basename "$deb")"
        dpkg-deb --field "$deb" Package Version Architecture Multi-Arch Depends
        dpkg-deb --contents "$deb" | awk '{print "   ", $6, $7, $8}'
    done
done

# dpkg into a scratch root (its own database; libc6 is the machine's),
# then a program against what it installed.
root=$(mktemp -d "${TMPDIR:-/tmp}/hrx-dpkg.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# libc6 is not in the scratch database: that dependency problem is expected.
dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null \
    -i "$out/libhrxapi1_${version}_amd64.deb" "$out/libhrxapi-dev_${version}_amd64.deb" >"$root/dpkg.log" 2>&1 ||
    { cat "$root/dpkg.log"; exit 1; }
dpkg --root="$root" -s libhrxapi1 libhrxapi-dev | grep -E '^(Package|Status)'
multiarch=$(gcc -print-multiarch)
export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig"
# shellcheck disable=SC2046 # the flags are lists
g++ -Wall -Wextra -Werror -fno-pie -no-pie $(pkg-config --cflags hrxapi hrxhost) \
    "$top/tests/install/consumer.cpp" -o "$root/consumer" $(pkg-config --libs hrxapi hrxhost) \
    -Wl,-rpath,"$root/usr/lib/$multiarch"
"$top/tests/sandbox.sh" --bind "$root" -- "$root/consumer"

if [ -n "$system_install" ]; then
    sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo dpkg -i "$out/libhrxapi1_${version}_amd64.deb" "$out/libhrxapi-dev_${version}_amd64.deb"
    unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR
    # shellcheck disable=SC2046
    g++ -Wall -Wextra -Werror -fno-pie -no-pie $(pkg-config --cflags hrxapi hrxhost) \
        "$top/tests/install/consumer.cpp" -o "$root/consumer-system" $(pkg-config --libs hrxapi hrxhost)
    ldd "$root/consumer-system" | grep -E 'libHRXAPI|libhrxhost'
    "$top/tests/sandbox.sh" --bind "$root" -- "$root/consumer-system"
fi
