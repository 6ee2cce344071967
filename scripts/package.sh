#!/bin/sh
# Builds the .deb packages (libhrxapi1, libhrxapi-dev, libhrxapi1-dbgsym, hrx)
# for amd64 and mips into build/packages, then checks them: dpkg installs
# each architecture's into a scratch root, and a program built against the
# headers and libraries installed there runs in the sandbox (the mips one
# under qemu-mips).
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
        -DHRX_BUILD_TESTS=OFF -DHRX_BUILD_TOOLS=ON -DHRX_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target HRXAPI hrxhost hrx >/dev/null
    (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
done
rm -rf "$out/_CPack_Packages"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$top/build/deb-native/CMakeCache.txt")-1
for arch in amd64 mips; do
    for package in libhrxapi1 libhrxapi-dev hrx; do
        deb=$out/${package}_${version}_$arch.deb
        [ -f "$deb" ] || { echo "package.sh: $deb was not built" >&2; exit 1; }
        echo "== $(basename "$deb")"
        dpkg-deb --field "$deb" Package Version Architecture Multi-Arch Depends
        dpkg-deb --contents "$deb" | awk '{print "   ", $6, $7, $8}'
    done
done

# Each architecture's packages go into a scratch root of its own with
# dpkg (its own database; libc6 is the machine's or the cross sysroot's),
# then a program built against what dpkg installed there runs.
#   check_packages ARCH CXX [EMULATOR...]
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hrx-dpkg.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
check_packages() {
    arch=$1 cxx=$2
    shift 2
    root=$scratch/$arch
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    # libc6 is not in the scratch database: that dependency problem is expected.
    dpkg --root="$root" --force-depends --force-architecture --force-script-chrootless --log=/dev/null \
        -i "$out/libhrxapi1_${version}_$arch.deb" "$out/libhrxapi-dev_${version}_$arch.deb" \
        "$out/hrx_${version}_$arch.deb" >"$root/dpkg.log" 2>&1 ||
        { cat "$root/dpkg.log"; exit 1; }
    echo "== dpkg --root, $arch: $(dpkg --root="$root" -s libhrxapi1 libhrxapi-dev hrx | grep -c '^Status: install ok installed') of 3 packages installed"
    libdir=$root/usr/lib/$($cxx -print-multiarch)
    # shellcheck disable=SC2046 # the flags are lists
    PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" sh -c '
        "$0" -Wall -Wextra -Werror -fno-pie -no-pie $(pkg-config --cflags hrxapi hrxhost) "$1" -o "$2" \
            $(pkg-config --libs hrxapi hrxhost) -Wl,-rpath,"$3"' \
        "$cxx" "$top/tests/install/consumer.cpp" "$root/consumer" "$libdir"
    "$top/tests/sandbox.sh" --bind "$scratch" -- "$@" "$root/consumer"
    # The tool from its package, with the libraries from theirs.
    "$top/tests/sandbox.sh" --bind "$scratch" -- env LD_LIBRARY_PATH="$libdir" "$@" "$root/usr/bin/hrx" --version
}
check_packages amd64 g++
check_packages mips mips-linux-gnu-g++ qemu-mips -L /usr/mips-linux-gnu

if [ -n "$system_install" ]; then
    sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo dpkg -i "$out/libhrxapi1_${version}_amd64.deb" "$out/libhrxapi-dev_${version}_amd64.deb"
    # shellcheck disable=SC2046
    g++ -Wall -Wextra -Werror -fno-pie -no-pie $(pkg-config --cflags hrxapi hrxhost) \
        "$top/tests/install/consumer.cpp" -o "$scratch/consumer-system" $(pkg-config --libs hrxapi hrxhost)
    ldd "$scratch/consumer-system" | grep -E 'libHRXAPI|libhrxhost'
    "$top/tests/sandbox.sh" --bind "$scratch" -- "$scratch/consumer-system"
fi
