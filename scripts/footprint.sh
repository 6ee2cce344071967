#!/bin/sh
# Measures the MIPS library's footprint and writes docs/footprint.md:
# the stripped library's size (and the console tool's, with what it needs), the worst-case stack of every exported
# function (from GCC's call graphs, -fcallgraph-info=su), the stack and
# heap that single calls reach when run under qemu-mips against the
# simulated BMC (probes/footprint-probe.cpp), and the static memory.
#   scripts/footprint.sh [--build DIR] [--check]
# Without --build it builds build/mips (the preset mips) first. --check
# writes nothing: it fails, showing the difference, when
# docs/footprint.md is not what the built files give (the footprint test
# of build/mips runs it so).
. "$(dirname "$0")/help.sh"
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=
check=
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --check) check=1; shift ;;
        *) echo "footprint.sh: unknown argument $1 (--build DIR, --check)" >&2; exit 2 ;;
    esac
done
if [ -z "$build" ]; then
    "$top/scripts/setup.sh"
    build=$top/build/mips
    (cd "$top" && cmake --preset mips >/dev/null &&
        cmake --build --preset mips -j "${HRX_JOBS:-6}" --target HRXAPI hrxhost hrxdecode hrx-footprint-probe hrx >/dev/null)
fi
# The MIPS build writes the call graph of the library's and the host
# layer's sources (-fcallgraph-info=su, which leaves the code as it is).
[ -n "$(find "$build/CMakeFiles/HRXAPI.dir" -name '*.ci' 2>/dev/null | head -1)" ] ||
    { echo "footprint.sh: $build is not a MIPS build with the call graphs (cmake --preset mips)" >&2; exit 2; }
out=$top/docs/footprint.md

work=$(mktemp -d "${TMPDIR:-/tmp}/hrx-footprint.XXXXXX")
trap 'rm -rf "$work"' EXIT
written=$out
[ -z "$check" ] || out=$work/footprint.md
mips-linux-gnu-strip -o "$work/libHRXAPI.so.1" "$build/libHRXAPI.so.1"
mips-linux-gnu-strip -o "$work/libhrxhost.so.1" "$build/host/libhrxhost.so.1"
mips-linux-gnu-strip -o "$work/libhrxdecode.so.1" "$build/decode/libhrxdecode.so.1"
file_size() { stat -c %s "$1"; }
# Bytes that the allocated sections with flag $2 (any when empty) and
# without flag $3 take in memory (W: writable, X: code).
section_bytes() {
    total=0
    mips-linux-gnu-readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] *//p' >"$work/sections"
    while read -r name _ _ _ size _ flags _; do
        case "$flags" in *A*) ;; *) continue ;; esac
        [ -z "$2" ] || case "$flags" in *"$2"*) ;; *) continue ;; esac
        [ -z "$3" ] || case "$flags" in *"$3"*) continue ;; esac
        [ "$name" = .bss ] && [ "${4:-}" = bss-only ] && { echo $((0x$size)); return; }
        total=$((total + 0x$size))
    done <"$work/sections"
    echo $total
}
lib=$work/libHRXAPI.so.1
lib_file=$(file_size "$lib")
lib_loaded=$(section_bytes "$lib" "" "")
lib_code=$(section_bytes "$lib" X "")
lib_rodata=$(section_bytes "$lib" "" W)
lib_rw=$(section_bytes "$lib" W "")
bss=$(section_bytes "$lib" W "" bss-only)
host_file=$(file_size "$work/libhrxhost.so.1")
host_loaded=$(section_bytes "$work/libhrxhost.so.1" "" "")
decode=$work/libhrxdecode.so.1
decode_file=$(file_size "$decode")
decode_loaded=$(section_bytes "$decode" "" "")
decode_code=$(section_bytes "$decode" X "")
decode_rodata=$(section_bytes "$decode" "" W)
decode_rw=$(section_bytes "$decode" W "")
decode_bss=$(section_bytes "$decode" W "" bss-only)
mips-linux-gnu-strip -o "$work/hrx" "$build/tools/hrx"
hrx_file=$(file_size "$work/hrx")
hrx_needed=$(mips-linux-gnu-readelf -d "$work/hrx" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/`\1`/p' | paste -sd, - | sed 's/,/, /g')

host_services="PostMsg PostMsgNonBlock GetMsg IDBG_LINUXAPP_DbgOut gm_lock_mutex gm_unlock_mutex
file_lock_write file_unlock get_platformid get_platformid_ix HRX_ChassisIdentify HRX_SensorAverage HRX_IsIOXMPresent"
python3 "$top/scripts/stack-usage.py" "$build/exported-names.txt" "$host_services" \
    $(find "$build/CMakeFiles/HRXAPI.dir" -name '*.ci') >"$work/static.md"
printf '%s\n' $host_services >"$work/host-services"
python3 "$top/scripts/stack-usage.py" "$work/host-services" "" \
    $(find "$build/host/CMakeFiles/hrxhost.dir" -name '*.ci') >"$work/host.md"
deepest=$(sort -t'|' -k3 -n "$work/static.md" | tail -1 | awk -F'|' '{gsub(/[ `]/, ""); print $3 " bytes, " $2}')

# Lazy binding would add the dynamic linker's own frames to the first call.
LD_BIND_NOW=1 "$top/tests/sandbox.sh" --bind "$top" --bind "$build" -- \
    qemu-mips -L /usr/mips-linux-gnu "$build/probes/hrx-footprint-probe" >"$work/probe.tsv"
awk -F'\t' '{ printf "| %s | %d | %d | %d | %d |\n", $1, $2, $3, $4, $5 }' "$work/probe.tsv" >"$work/measured.md"

compiler=$(mips-linux-gnu-g++ --version | head -1)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
{
    cat <<EOT
# Footprint of libHRXAPI on 32-bit big-endian MIPS

Written by \`scripts/footprint.sh\` for libHRXAPI $version, built
RelWithDebInfo by $compiler; run the script again after a change.

## Size

| Object | Stripped file | In memory | Code | Read-only data | Writable (of which .bss) |
|---|---|---|---|---|---|
| \`libHRXAPI.so.1\` | $lib_file | $lib_loaded | $lib_code | $((lib_rodata - lib_code)) | $lib_rw ($bss) |
| \`libhrxhost.so.1\` | $host_file | $host_loaded | | | |
| \`libhrxdecode.so.1\` | $decode_file | $decode_loaded | $decode_code | $((decode_rodata - decode_code)) | $decode_rw ($decode_bss) |

The console tool, \`hrx\`, stripped: $hrx_file bytes. It needs
$hrx_needed: libstdc++ and libgcc are linked into it
(the board has no C++ runtime), built -Os with unused sections dropped
and without the runtime's verbose terminate handler, which would bring
the demangler; the \`hrx-needs\` test fails when it needs libstdc++,
libgcc_s or libfreeipmi. It reads IPMI's bytes through
\`libhrxdecode.so.1\` (the SDR records' fields and names, the readings' conversion, units, the FRU decoder),
which needs libc and libm alone and keeps no state (\`hrxdecode-needs\`
checks it).

Every MIPS object is linked for pages of up to 16 KiB
(\`-z max-page-size=16384\`, \`HRX_MAX_PAGE_SIZE\`): its writable segment
follows its code in the file without padding, and it loads on kernels
with 4 KiB and 16 KiB pages (the system tier runs both). With the MIPS
ABI's 64 KiB maximum each file that is larger than 32 KiB would carry up
to 32 KiB of zeros before its writable segment.

"In memory" counts the allocated sections: what the library occupies
once loaded (code, dynamic symbols, read-only data, writable data and
.bss); the file adds the ELF headers, the section table and the
alignment of the writable segment. "Read-only data" counts everything
allocated that is neither code nor writable: the dynamic symbol and
version tables, relocations and constants. The writable data is the
library's static state: the exported variables, the SDR record buffer of
the sensor lookups, the sensor-name table and the segment attachments.

## Stack per call

Worst case of each exported function: the deepest chain of the library's
own frames (from GCC's call graph of each source file, with inlined code
counted in its caller's frame). Calls into libc count as leaves. What
the chain calls outside the library comes on top: the host services
(the board's; libhrxhost's are in the next table) and indirect calls:
the handler host's \`CmdHandler\` on the in-process route of
\`API_ExecuteCmd\`, and the visitors of the SDR walk (small frames of the
library's own).

Every function that runs a command holds a 61488-byte \`IpmiMsg\` on its
stack, and the in-process route adds a second one for the handler's
reply. A thread that calls the library needs the deepest figure below
plus what its own code, the host services and (in the handler host) the
command handlers need. The deepest of all:
$deepest.

| Function | Stack (bytes) | Deepest chain | Called beyond the chain |
|---|---|---|---|
EOT
    cat "$work/static.md"
    cat <<EOT

The host services of libhrxhost, the same way (a board's own come
instead when it provides them):

| Service | Stack (bytes) | Deepest chain | Called beyond the chain |
|---|---|---|---|
EOT
    cat "$work/host.md"
    cat <<EOT

## Measured: single calls under qemu-mips

\`probes/footprint-probe.cpp\` runs each call on a thread with a painted
stack, against the simulated BMC (a repository of 48 sensor records with
16-character names, one other record, and the sensor monitor's segment),
with libhrxhost as the host layer and its debug output off; every
command succeeds with 16 zero bytes of reply data, but Get Self Test
Results, which then fails and logs. "Stack" is what the call touched
below its caller's frame: the library's frames and those of the host
services it called, on the route that the call took (named pipe unless
said otherwise). The heap
columns count what the library itself allocated with malloc, calloc or
realloc during the call, and the blocks that it held afterwards.

| Call | Stack (bytes) | Heap bytes allocated | Blocks allocated | Blocks held afterwards |
|---|---|---|---|---|
EOT
    cat "$work/measured.md"
    cat <<EOT

## Heap

The only heap that the library uses is the sensor-name table: the first
lookup by name or number in a process allocates one block for each named
sensor, its ID string plus a NUL (at most 31 + 1 bytes), and keeps them
for the life of the process; a failed build frees what it made. At most
255 sensors are named, so the table never holds more than 255 blocks and
8160 bytes (plus the allocator's overhead, 8 bytes a block with glibc on
32-bit MIPS). Nothing else in the library allocates.

## Start-up work

None: the library is linked without the compiler's start files and has
no \`.init\`, \`.init_array\` or \`.ctors\`, and no object of it registers a
static constructor; it needs no C++ runtime (the \`freestanding\` test
checks all of this on every build).
EOT
} >"$out"
if [ -n "$check" ]; then
    diff -u "$written" "$out" ||
        { echo "footprint.sh: docs/footprint.md differs from the built files (above): run scripts/footprint.sh" >&2; exit 1; }
    echo "docs/footprint.md gives the built files' figures"
else
    echo "wrote $out"
fi
