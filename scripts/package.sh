#!/bin/sh
# Builds the .deb packages (libhrxapi1, libhrxapi-dev, libhrxapi1-dbgsym,
# hrx, and for amd64 hrx-demo-board: every package of
# cmake/Packaging.cmake) for amd64 and mips, and the packages for this
# machine's MIPS cross toolchain (libhrxapi1-mips-cross,
# libhrxapi-dev-mips-cross, hrx-demo-board-mips-cross: Architecture all),
# into build/packages, then
# checks them:
#   - each runtime package's symbols file against its libraries
#     (dpkg-gensymbols: a name missing or new fails);
#   - lintian (when installed): no error and no warning in any package;
#   - dpkg installs each architecture's packages into a scratch root, and
#     a program built against the headers and libraries installed there
#     runs in the sandbox (the mips one under qemu-mips);
#   - the cross packages install with plain dpkg -i into a scratch root
#     of this machine's (its libc6-dev-mips-cross, no foreign
#     architecture); programs built against them with mips-linux-gnu-gcc,
#     pkg-config and CMake (the packages' toolchain file) run under
#     qemu-mips, the decoding library's among them;
#   - the demo board from the amd64 packages (hrx-demo-board), with no
#     build tree: up, the tour on it, down; and the MIPS board from them
#     and the cross ones: --mips up, hrx device info on it, down;
#   - the porting guide's programs (docs/examples), built against the
#     amd64 and the cross packages with pkg-config and with CMake, run on
#     the native and on the MIPS demo board, and fail off a board.
# Run as a normal user, dpkg runs in a user namespace where it is root.
#   scripts/package.sh [--install]
# --install also installs the amd64 and the cross packages on this machine
# with dpkg -i (as root, or with sudo).
# Settings: HRX_DEB_MAINTAINER, the packages' Maintainer ("Name <address>");
# HRX_JOBS, parallel build jobs (default: every processor).
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/packages
system_install=
[ "${1:-}" = --install ] && system_install=1
# --install needs root or sudo: known before anything is built.
sudo=
if [ -n "$system_install" ] && [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null ||
        { echo "package.sh: --install needs root or sudo: as root, scripts/package.sh --install" >&2; exit 1; }
    sudo=sudo
fi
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

# The native and mips trees build the demo board's tasks as well: the
# guide's programs run on the boards of these trees.
mips_toolchain=$top/cmake/mips-linux-gnu.cmake
for target in native mips mips-cross; do
    build=$top/build/deb-$target
    toolchain=
    cc=gcc
    if [ $target != native ]; then
        toolchain=-DCMAKE_TOOLCHAIN_FILE=$mips_toolchain
        cc=mips-linux-gnu-gcc
    fi
    multiarch=$($cc -print-multiarch)
    if [ $target = mips-cross ]; then
        layout="-DCMAKE_INSTALL_PREFIX=/usr/$multiarch -DCMAKE_INSTALL_LIBDIR=lib -DHRX_DEB_CROSS=ON -DHRX_BUILD_TOOLS=ON"
        targets="HRXAPI hrxhost hrx hrx-board hrxboardhooks"
    else
        layout="-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/$multiarch -DHRX_BUILD_TOOLS=ON"
        targets="HRXAPI hrxhost hrx hrx-board-check hrx-board hrxboardhooks"
    fi
    # shellcheck disable=SC2086 # lists of options and targets
    cmake -S "$top" -B "$build" $toolchain -DCMAKE_BUILD_TYPE=RelWithDebInfo $layout \
        ${HRX_DEB_MAINTAINER:+"-DHRX_DEB_MAINTAINER=$HRX_DEB_MAINTAINER"} \
        -DHRX_BUILD_TESTS=OFF -DHRX_BUILD_BENCHMARKS=OFF >/dev/null
    # shellcheck disable=SC2086
    cmake --build "$build" -j "$jobs" --target $targets >/dev/null
    (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
done
rm -rf "$out/_CPack_Packages"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hrx-dpkg.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for arch in amd64 mips all; do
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

# pc_build ROOT LIBDIR COMPILER SOURCE OUTPUT [FLAG]...: SOURCE built
# against the tree installed in ROOT, with the flags of its pkg-config
# files in LIBDIR/pkgconfig (the modules of pc_modules, by default hrxapi
# and hrxhost), and the run-time path to LIBDIR.
pc_build() {
    pc_root=$1 pc_libdir=$2 pc_compiler=$3 pc_source=$4 pc_output=$5
    shift 5
    # shellcheck disable=SC2086 # a list of modules
    pc_flags=$(PKG_CONFIG_SYSROOT_DIR="$pc_root" PKG_CONFIG_LIBDIR="$pc_libdir/pkgconfig" \
        pkg-config --cflags ${pc_modules:-hrxapi hrxhost})
    # shellcheck disable=SC2086
    pc_libs=$(PKG_CONFIG_SYSROOT_DIR="$pc_root" PKG_CONFIG_LIBDIR="$pc_libdir/pkgconfig" \
        pkg-config --libs ${pc_modules:-hrxapi hrxhost})
    # shellcheck disable=SC2086 # the flags are lists
    "$pc_compiler" -Wall -Wextra -Werror "$@" $pc_flags "$pc_source" -o "$pc_output" $pc_libs \
        -Wl,-rpath,"$pc_libdir"
}

# build_examples DIR ROOT LIBDIR CC CXX [CMAKE_OPTION]...: the guide's
# programs built against the tree installed in ROOT, each with pkg-config
# into DIR/pc, and all of them with CMake (docs/examples/CMakeLists.txt,
# find_package(HRXAPI) by the options given) into DIR/cmake.
examples=$top/docs/examples
build_examples() {
    ex_dir=$1 ex_root=$2 ex_libdir=$3 ex_cc=$4 ex_cxx=$5
    shift 5
    mkdir -p "$ex_dir/pc"
    for source in "$examples"/*.c "$examples"/*.cpp; do
        name=$(basename "$source")
        case $name in *.c) compiler=$ex_cc ;; *) compiler=$ex_cxx ;; esac
        pc_build "$ex_root" "$ex_libdir" "$compiler" "$source" "$ex_dir/pc/${name%.*}"
    done
    { cmake -S "$examples" -B "$ex_dir/cmake" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
        -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" "$@" && cmake --build "$ex_dir/cmake"; } \
        >"$ex_dir/cmake.log" 2>&1 || { cat "$ex_dir/cmake.log"; echo "package.sh: the examples' CMake build failed" >&2; exit 1; }
}

# run_examples DIR [EMULATOR...]: the programs of DIR/pc and DIR/cmake
# on a fresh demo board (--mips with an emulator; the scratch roots bound),
# where probe gives the firmware release that the guide shows; and off a
# board, where probe fails without printing one.
run_examples() {
    ex_dir=$1
    shift
    programs=$(find "$ex_dir/pc" "$ex_dir/cmake" -maxdepth 1 -type f -perm -u+x | sort)
    board=--fresh
    [ $# = 0 ] || board="$board --mips"
    # shellcheck disable=SC2086 # the options and the programs are lists
    HRX_BOARD_BIN="$top/build/deb-native" HRX_BOARD_MIPS_BIN="$top/build/deb-mips" HRX_EXAMPLE_EMULATOR="$*" \
        "$top/board/board.sh" $board --bind "$scratch" run sh -c \
        'for p; do echo "== $p"; $HRX_EXAMPLE_EMULATOR "$p" || exit 1; done' sh $programs \
        >"$ex_dir/board.log" 2>&1 || { cat "$ex_dir/board.log"; echo "package.sh: an example failed on the board" >&2; exit 1; }
    probes=$(echo "$programs" | grep -c '/probe$')
    [ "$(grep -c '^firmware 1\.23$' "$ex_dir/board.log")" = "$probes" ] ||
        { cat "$ex_dir/board.log"; echo "package.sh: probe did not give the firmware release" >&2; exit 1; }
    echo "    on the board: $(echo "$programs" | wc -l) programs ran; probe: $(grep '^firmware' "$ex_dir/board.log" | head -1)"
    for probe in $(echo "$programs" | grep '/probe$'); do
        status=0
        "$top/tests/sandbox.sh" --bind "$scratch" -- "$@" "$probe" >"$ex_dir/off-board.log" 2>&1 || status=$?
        if [ $status != 1 ] || grep -q '^firmware' "$ex_dir/off-board.log"; then
            cat "$ex_dir/off-board.log"
            echo "package.sh: $probe off a board: status $status (1 expected, and no firmware line)" >&2
            exit 1
        fi
    done
    echo "    off a board: probe fails (status 1)"
}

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
    pc_build "$root" "$libdir" "$cxx" "$top/tests/install/consumer.cpp" "$root/consumer" -fno-pie -no-pie
    "$top/tests/sandbox.sh" --bind "$scratch" -- "$@" "$root/consumer"
    # The decoding library by its own pkg-config file.
    pc_modules=hrxdecode
    pc_build "$root" "$libdir" "$cxx" "$top/tests/install/consumer-decode.c" "$root/consumer-decode"
    pc_modules=
    "$top/tests/sandbox.sh" --bind "$scratch" -- "$@" "$root/consumer-decode"
    # And all three by find_package(HRXAPI), where this machine runs them.
    if [ $# = 0 ]; then
        { cmake -S "$top/tests/install" -B "$root/consumers" -DCMAKE_PREFIX_PATH="$root/usr" &&
            cmake --build "$root/consumers"; } >"$root/cmake.log" 2>&1 || { cat "$root/cmake.log"; exit 1; }
        for consumer in consumer-c consumer-cpp consumer-decode; do
            "$top/tests/sandbox.sh" --bind "$scratch" -- "$root/consumers/$consumer"
        done
    fi
    # The tool from its package, with the libraries from theirs.
    "$top/tests/sandbox.sh" --bind "$scratch" -- env LD_LIBRARY_PATH="$libdir" "$@" "$root/usr/bin/hrx" --version
}
check_packages amd64 g++
check_packages mips mips-linux-gnu-g++ qemu-mips -L /usr/mips-linux-gnu

# The demo board from the amd64 packages, by the package's command in the
# scratch root, with no build tree: up, the tour on it (its first step
# hrx device info) with the installed programs, down.
echo "== the demo board from the amd64 packages: hrx-demo-board up, run tour.sh, down"
board_root=$scratch/amd64
board_cmd() {
    env -u HRX_BOARD_BIN -u HRX_BOARD_MIPS_BIN -u HRX_BOARD_ARCH HRX_BOARD_UP_DIR="$scratch/board-up" \
        LD_LIBRARY_PATH="$board_root/usr/lib/$(gcc -print-multiarch)" "$board_root/usr/bin/hrx-demo-board" "$@"
}
board_cmd up >"$scratch/board-up.log" 2>&1 ||
    { cat "$scratch/board-up.log"; echo "package.sh: the board from the packages did not come up" >&2; exit 1; }
trap 'board_cmd down >/dev/null 2>&1 || :; rm -rf "$scratch"' EXIT
# shellcheck disable=SC2016 # expanded on the board
board_cmd run sh -c 'for p in hrx hrx-board tour.sh; do command -v $p || exit 1; done &&
    readlink "$HRX_BOARD_STATE/hooks/lib/$(uname -m)-linux-gnu/libhrxboardhooks.so" && tour.sh' \
    >"$scratch/board-run.log" 2>&1 ||
    { cat "$scratch/board-run.log"; echo "package.sh: the tour failed on the board from the packages" >&2; exit 1; }
board_dir=$board_root/usr/lib/hrx-demo-board/board
for line in "$board_root/usr/bin/hrx" "$board_dir/hrx-board" "$board_dir/tour.sh" "$board_dir/libhrxboardhooks.so" \
    "== The BMC's release"; do
    grep -qxF "$line" "$scratch/board-run.log" ||
        { cat "$scratch/board-run.log"; echo "package.sh: the board from the packages: no line \"$line\"" >&2; exit 1; }
done
grep -q '^Firmware  *: 1\.23$' "$scratch/board-run.log" ||
    { cat "$scratch/board-run.log"; echo "package.sh: hrx device info on the board from the packages: no firmware 1.23" >&2; exit 1; }
board_cmd down >"$scratch/board-down.log" 2>&1 && grep -qx 'board: down' "$scratch/board-down.log" ||
    { cat "$scratch/board-down.log"; echo "package.sh: the board from the packages did not go down" >&2; exit 1; }
trap 'rm -rf "$scratch"' EXIT
echo "    up, the tour ran with the installed hrx, hrx-board and hooks ($(grep '^Firmware' "$scratch/board-run.log")), down"

echo "== the guide's programs against the amd64 packages, pkg-config and CMake"
build_examples "$scratch/examples-amd64" "$scratch/amd64" "$scratch/amd64/usr/lib/$(gcc -print-multiarch)" gcc g++ \
    -DCMAKE_PREFIX_PATH="$scratch/amd64/usr"
run_examples "$scratch/examples-amd64"

# The cross packages: into a root whose database has this machine's
# cross C library, and no foreign architecture; dpkg -i as it stands.
triplet=$(mips-linux-gnu-gcc -print-multiarch)
root=$scratch/cross
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
for package in libc6-mips-cross libc6-dev-mips-cross; do
    dpkg-query --status "$package" || { echo "package.sh: $package is not installed (scripts/setup.sh)" >&2; exit 1; }
    echo
    : >"$root/var/lib/dpkg/info/$package.list"
done >"$root/var/lib/dpkg/status"
# (The board's, which needs hrx-demo-board and qemu-user, goes beside the
# amd64 packages below.)
cross_debs=$(ls "$out"/libhrxapi*_all.deb)
# shellcheck disable=SC2086 # the list of packages
as_root dpkg --root="$root" --log=/dev/null -i $cross_debs >"$root/dpkg.log" 2>&1 || { cat "$root/dpkg.log"; exit 1; }
[ -z "$(dpkg --root="$root" --print-foreign-architectures)" ] || exit 1
installed=$(dpkg --root="$root" -l | grep -c '^ii')
echo "== dpkg --root -i, the cross packages, nothing forced, no foreign architecture: $installed of $(($(echo "$cross_debs" | wc -w) + 2)) packages installed"
[ "$installed" = $(($(echo "$cross_debs" | wc -w) + 2)) ] || exit 1
# The cross compiler's own search paths hold the cross tree's headers and
# libraries: installed on the machine, they need no option.
# searches DIRECTORY...: each one as its real path, one a line.
searches() {
    for dir; do realpath -m -- "$dir"; done
}
include_dirs=$(echo | mips-linux-gnu-gcc -xc -E -v - 2>&1 |
    sed -n '/^#include <\.\.\.> search starts here:$/,/^End of search list\.$/s/^ //p')
library_dirs=$(mips-linux-gnu-gcc -print-search-dirs | sed -n 's/^libraries: =//p' | tr : '\n')
old_ifs=$IFS
IFS='
'
# shellcheck disable=SC2086 # one directory a line
{ searches $include_dirs | grep -qx "/usr/$triplet/include" &&
    searches $library_dirs | grep -qx "/usr/$triplet/lib"; } ||
    { echo "package.sh: mips-linux-gnu-gcc does not search /usr/$triplet" >&2; exit 1; }
IFS=$old_ifs
cross_libdir=$root/usr/$triplet/lib
emulator="qemu-mips -L /usr/$triplet"
pc_build "$root" "$cross_libdir" mips-linux-gnu-gcc "$top/tests/install/consumer.c" "$root/consumer-c"
pc_build "$root" "$cross_libdir" mips-linux-gnu-g++ "$top/tests/install/consumer.cpp" "$root/consumer-cpp" -fno-pie -no-pie
pc_modules=hrxdecode
pc_build "$root" "$cross_libdir" mips-linux-gnu-gcc "$top/tests/install/consumer-decode.c" "$root/consumer-decode"
pc_modules=
# The toolchain file of the cross packages, CMAKE_FIND_ROOT_PATH naming
# the cross tree: here the scratch root's.
installed_toolchain=$cross_libdir/cmake/HRXAPI/toolchain.cmake
[ -f "$installed_toolchain" ] || { echo "package.sh: the cross packages have no toolchain file" >&2; exit 1; }
printf 'include(%s)\nset(CMAKE_FIND_ROOT_PATH %s)\n' "$installed_toolchain" "$root/usr/$triplet" >"$scratch/cross-toolchain.cmake"
{ cmake -S "$top/tests/install" -B "$root/consumers" -DCMAKE_TOOLCHAIN_FILE="$scratch/cross-toolchain.cmake" &&
    cmake --build "$root/consumers"; } >"$root/cmake.log" 2>&1 || { cat "$root/cmake.log"; exit 1; }
for consumer in "$root/consumer-c" "$root/consumer-cpp" "$root/consumer-decode" \
    "$root/consumers/consumer-c" "$root/consumers/consumer-cpp" "$root/consumers/consumer-decode"; do
    # shellcheck disable=SC2086 # the emulator's command line
    "$top/tests/sandbox.sh" --bind "$scratch" -- $emulator "$consumer"
done
# The MIPS demo board from the packages: the cross ones beside the amd64
# ones, hrx-demo-board --mips up, hrx (the MIPS one, under qemu-mips) on
# it, down. The MIPS programs find the cross runtime by LD_LIBRARY_PATH,
# as they would in /usr/TRIPLET/lib, which qemu -L names.
as_root dpkg --root="$board_root" --force-depends --log=/dev/null -i "$out"/*_all.deb >"$board_root/dpkg-cross.log" 2>&1 ||
    { cat "$board_root/dpkg-cross.log"; exit 1; }
echo "== the MIPS demo board from the packages: hrx-demo-board --mips up, run hrx device info, down"
mips_board_cmd() {
    env -u HRX_BOARD_BIN -u HRX_BOARD_MIPS_BIN -u HRX_BOARD_ARCH HRX_BOARD_UP_DIR="$scratch/board-up" \
        LD_LIBRARY_PATH="$board_root/usr/lib/$(gcc -print-multiarch):$board_root/usr/$triplet/lib" \
        "$board_root/usr/bin/hrx-demo-board" "$@"
}
mips_board_cmd --mips up >"$scratch/board-up.log" 2>&1 ||
    { cat "$scratch/board-up.log"; echo "package.sh: the MIPS board from the packages did not come up" >&2; exit 1; }
trap 'mips_board_cmd down >/dev/null 2>&1 || :; rm -rf "$scratch"' EXIT
# shellcheck disable=SC2016 # expanded on the board
mips_board_cmd --mips run sh -c 'cat "$(command -v hrx)" &&
    readlink "$HRX_BOARD_STATE/hooks/lib/mips-linux-gnu/libhrxboardhooks.so" && hrx device info' \
    >"$scratch/board-run.log" 2>&1 ||
    { cat "$scratch/board-run.log"; echo "package.sh: hrx failed on the MIPS board from the packages" >&2; exit 1; }
mips_dir=$board_root/usr/$triplet/lib/hrx-demo-board
{ grep -q "^exec qemu-mips .* $mips_dir/tools/hrx " "$scratch/board-run.log" &&
    grep -qxF "$mips_dir/board/libhrxboardhooks.so" "$scratch/board-run.log" &&
    grep -q '^Firmware  *: 1\.23$' "$scratch/board-run.log"; } ||
    { cat "$scratch/board-run.log"; echo "package.sh: the MIPS board from the packages: not its hrx, hooks or firmware 1.23" >&2; exit 1; }
mips_board_cmd down >"$scratch/board-down.log" 2>&1 && grep -qx 'board: down' "$scratch/board-down.log" ||
    { cat "$scratch/board-down.log"; echo "package.sh: the MIPS board from the packages did not go down" >&2; exit 1; }
trap 'rm -rf "$scratch"' EXIT
echo "    up, hrx of hrx-demo-board-mips-cross under qemu-mips ($(grep '^Firmware' "$scratch/board-run.log")), down"

echo "== the guide's programs against the cross packages, pkg-config and CMake"
build_examples "$scratch/examples-mips" "$root" "$cross_libdir" mips-linux-gnu-gcc mips-linux-gnu-g++ \
    -DCMAKE_TOOLCHAIN_FILE="$scratch/cross-toolchain.cmake"
# shellcheck disable=SC2086
run_examples "$scratch/examples-mips" $emulator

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
    $sudo dpkg -i "$out"/*_amd64.deb "$out"/*_all.deb
    # shellcheck disable=SC2046
    g++ -Wall -Wextra -Werror -fno-pie -no-pie $(pkg-config --cflags hrxapi hrxhost) \
        "$top/tests/install/consumer.cpp" -o "$scratch/consumer-system" $(pkg-config --libs hrxapi hrxhost)
    ldd "$scratch/consumer-system" | grep -E 'libHRXAPI|libhrxhost'
    "$top/tests/sandbox.sh" --bind "$scratch" -- "$scratch/consumer-system"
fi
