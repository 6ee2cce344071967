#!/bin/sh
# Builds the system tier's kernel for one page size from Debian's
# linux-source-6.1 with system/kernel.config, cross-compiled with the
# mips-linux-gnu toolchain, and prints the path of its vmlinux. Beside
# it, VMLINUX.gen_init_cpio is the kernel tree's initramfs writer.
#   kernel.sh 4k|16k CACHE_DIR
# The kernel is kept in CACHE_DIR under a name made of the source
# package's version and a hash of the configuration and of this script,
# so that it is built again only when one of them changes; the source is
# unpacked there once, for both page sizes. HRX_JOBS: the build's
# parallel jobs (default: every processor).
. "$(dirname "$0")/../scripts/help.sh"
set -eu
pages=$1
cache=$2
here=$(cd "$(dirname "$0")" && pwd)
case "$pages" in
    4k) page_option=CONFIG_PAGE_SIZE_4KB ;;
    16k) page_option=CONFIG_PAGE_SIZE_16KB ;;
    *) echo "kernel.sh: page size 4k or 16k, not $pages" >&2; exit 2 ;;
esac
tarball=/usr/src/linux-source-6.1.tar.xz
version=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) || {
    echo "kernel.sh: linux-source-6.1 is not installed (scripts/setup.sh installs it)" >&2
    exit 1
}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
hash=$( { echo "$pages"; cat "$here/kernel.config" "$0"; } | sha256sum | cut -c1-12)
kernel=$cache/vmlinux-$version-$pages-$hash
if [ -f "$kernel" ]; then
    echo "$kernel"
    exit 0
fi

# One build of each page size at a time, so that a second run finds the
# kernel ready; the two sizes share the source, unpacked by the first.
exec 9>"$cache/.lock-$pages"
flock 9
if [ -f "$kernel" ]; then
    echo "$kernel"
    exit 0
fi
source=$cache/linux-$version
exec 8>"$cache/.lock-source"
flock 8
if [ ! -f "$source/.unpacked" ]; then
    rm -rf "$source" "$source.new"
    mkdir -p "$source.new"
    tar -xJf "$tarball" -C "$source.new" --strip-components=1
    touch "$source.new/.unpacked"
    mv "$source.new" "$source"
fi
exec 8>&-

build=$cache/build-$pages
rm -rf "$build"
mkdir -p "$build"
{ cat "$here/kernel.config"; echo "$page_option=y"; } >"$build/wanted.config"
make="make -C $source O=$build ARCH=mips CROSS_COMPILE=mips-linux-gnu- -j${HRX_JOBS:-$(nproc)}"
$make KCONFIG_ALLCONFIG="$build/wanted.config" allnoconfig >"$build/log" 2>&1 ||
    { cat "$build/log" >&2; exit 1; }
# An option that the kernel could not take (a misspelled name, a missing
# dependency) would be dropped without a word: say which.
missing=$(grep '^CONFIG_.*=y$' "$build/wanted.config" | grep -vxFf "$build/.config" || true)
if [ -n "$missing" ]; then
    echo "kernel.sh: the kernel's configuration lacks:" $missing >&2
    exit 1
fi
$make vmlinux >>"$build/log" 2>&1 || { tail -50 "$build/log" >&2; exit 1; }
cp "$build/.config" "$kernel.config"
cp "$build/usr/gen_init_cpio" "$kernel.gen_init_cpio"
cp "$build/vmlinux" "$kernel.new"
mv "$kernel.new" "$kernel"
rm -rf "$build"
# The kernels of this page size from an older source or configuration.
for old in "$cache"/vmlinux-*-"$pages"-*; do
    case "$old" in "$kernel"*) ;; *) rm -f "$old" ;; esac
done
echo "$kernel"
