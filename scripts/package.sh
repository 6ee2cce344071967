#!/bin/sh
# Builds the .deb packages (libhrxapi1, libhrxapi-dev, libhrxapi1-dbgsym, hrx:
# every package of cmake/Packaging.cmake) for amd64 and mips into
# build/packages, then checks them:
#   - each runtime package's symbols file against its libraries
#     (dpkg-gensymbols: a name missing or new fails);
#   - lintian (when installed): no error and no warning in any package;
#   - dpkg installs each architecture's packages into a scratch root, and
#     a program built against the headers and libraries installed there
#     runs in the sandbox (the mips one under qemu-mips).
# Run as a normal user, dpkg runs in a user namespace where it is root.
#   scripts/package.sh [--install]
# --install also installs the amd64 packages on this machine with dpkg -i
# (as root, or with sudo).
# Settings: HRX_DEB_MAINTAINER, the packages' Maintainer ("Name <address>");
# HRX_JOBS, parallel build jobs (default: every processor).
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/packages
system_install=
[ "${1:-}" = --install ] && system_install=1
jobs=${HRX_JOBS:-$(nproc)}
"$top/scripts/setup.sh"
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.ddeb

# as_root COMMAND...: COMMAND as root: as it is when this is root, else
# in a user namespace of its own where this user is root. dpkg wants
# ldconfig and start-stop-daemon on the PATH.
as_root() {
    if [ "$(id -u)" = 0 ]; then
        PATH="$PATH:/usr/sbin:/sbin" "$@"
    else
        PATH="$PATH:/usr/sbin:/sbin" unshare --user --map-root-user -- "$@"
    fi
}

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
        ${HRX_DEB_MAINTAINER:+"-DHRX_DEB_MAINTAINER=$HRX_DEB_MAINTAINER"} \
        -DHRX_BUILD_TESTS=OFF -DHRX_BUILD_TOOLS=ON -DHRX_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target HRXAPI hrxhost hrx >/dev/null
    (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
done
rm -rf "$out/_CPack_Packages"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hrx-dpkg.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for arch in amd64 mips; do
    for deb in "$out"/*_"$arch".deb; do
        [ -f "$deb" ] || { echo "package.sh: no $arch package was built" >&2; exit 1; }
        echo "== $(basename "$deb")"
        dpkg-deb --field "$deb" Package Version Architecture Multi-Arch Depends
        dpkg-deb --contents "$deb" | awk '{print "   ", $6, $7, $8}'
        # The symbols file names exactly what the package's libraries export.
        if dpkg-deb --info "$deb" symbols >/dev/null 2>&1; then
            unpacked=$scratch/unpacked
            rm -rf "$unpacked"
            dpkg-deb -R "$deb" "$unpacked"
            libs=$(find "$unpacked" -type f -name '*.so.*' | sed 's/^/-e/')
            # shellcheck disable=SC2086 # one -e per library
            dpkg-gensymbols -a"$arch" -p"$(dpkg-deb --field "$deb" Package)" -P"$unpacked" \
                -v"$(dpkg-deb --field "$deb" Version)" -I"$unpacked/DEBIAN/symbols" -O/dev/null -c4 $libs ||
                { echo "package.sh: $(basename "$deb"): the symbols file and the libraries differ (above);" \
                    "libHRXAPI's names come from libHRXAPI.map, libhrxhost's from packaging/libhrxhost.symbols" >&2; exit 1; }
            echo "    symbols: as the libraries export them"
        fi
    done
done

if command -v lintian >/dev/null; then
    echo "== lintian $(lintian --version | sed 's/^Lintian v//'): every package, errors and warnings"
    status=0
    lintian --fail-on error,warning "$out"/*.deb "$out"/*.ddeb >"$scratch/lintian.log" 2>&1 || status=$?
    # (Its own note about running as root is not about the packages.)
    grep -v '^running with root privileges' "$scratch/lintian.log" || true
    [ $status = 0 ] || { echo "package.sh: lintian finds errors or warnings (above)" >&2; exit 1; }
    echo "    clean"
else
    echo "== lintian is not installed: the packages are not checked with it (scripts/setup.sh installs it)"
fi

# Each architecture's packages go into a scratch root of its own with
# dpkg (its own database; libc6 is the machine's or the cross sysroot's),
# then a program built against what dpkg installed there runs.
#   check_packages ARCH CXX [EMULATOR...]
check_packages() {
    arch=$1 cxx=$2
    shift 2
    root=$scratch/$arch
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    debs=$(ls "$out"/*_"$arch".deb)
    # libc6 is not in the scratch database: that dependency problem is expected.
    # shellcheck disable=SC2086 # the list of packages
    as_root dpkg --root="$root" --force-depends --force-architecture --force-script-chrootless --log=/dev/null \
        -i $debs >"$root/dpkg.log" 2>&1 || { cat "$root/dpkg.log"; exit 1; }
    packages=$(for deb in $debs; do dpkg-deb --field "$deb" Package; done)
    # shellcheck disable=SC2086
    installed=$(dpkg --root="$root" -s $packages | grep -c '^Status: install ok installed')
    echo "== dpkg --root, $arch: $installed of $(echo "$packages" | wc -w) packages installed"
    [ "$installed" = "$(echo "$packages" | wc -w)" ] || exit 1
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

# Multi-Arch: the amd64 and the mips packages that are Multi-Arch: same
# install side by side (a PC that cross-builds for the board has both
# -dev packages); the tool is one architecture's at a time.
root=$scratch/both
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
as_root dpkg --root="$root" --add-architecture mips
same=$(for deb in "$out"/*_amd64.deb "$out"/*_mips.deb; do
    [ "$(dpkg-deb --field "$deb" Multi-Arch)" = same ] && echo "$deb"
done)
# shellcheck disable=SC2086 # the list of packages
as_root dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null \
    -i $same >"$root/dpkg.log" 2>&1 || { cat "$root/dpkg.log"; exit 1; }
installed=$(dpkg --root="$root" -l | grep -c '^ii')
expected=$(echo "$same" | wc -l)
echo "== dpkg --root, amd64 and mips side by side: $installed of $expected packages installed"
[ "$installed" = "$expected" ] || exit 1

if [ -n "$system_install" ]; then
    sudo=
    if [ "$(id -u)" != 0 ]; then
        command -v sudo >/dev/null ||
            { echo "package.sh: --install needs root: as root, dpkg -i $out/*_amd64.deb" >&2; exit 1; }
        sudo=sudo
    fi
    $sudo dpkg -i "$out"/*_amd64.deb
    # shellcheck disable=SC2046
    g++ -Wall -Wextra -Werror -fno-pie -no-pie $(pkg-config --cflags hrxapi hrxhost) \
        "$top/tests/install/consumer.cpp" -o "$scratch/consumer-system" $(pkg-config --libs hrxapi hrxhost)
    ldd "$scratch/consumer-system" | grep -E 'libHRXAPI|libhrxhost'
    "$top/tests/sandbox.sh" --bind "$scratch" -- "$scratch/consumer-system"
fi
