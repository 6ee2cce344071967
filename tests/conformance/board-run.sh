#!/bin/sh
# board.sh runs a program of one's own on the board: by a path outside
# the repository (its directory bound), by a relative path, and with
# --bind for the files it needs; a MIPS program is refused on the native
# board and runs under qemu-mips on the MIPS board.
#   board-run.sh BOARD_SH [MIPS_PROGRAM]
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
board=$1
mips_program=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/hrx-board-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "board-run: $*" >&2; exit 1; }

mkdir -p "$work/prog" "$work/data"
cat > "$work/prog/probe.sh" <<'PROBE'
#!/bin/sh
# On the board: the tool answers, and the program's own directory and a
# bound one are there to be written.
here=$(cd "$(dirname "$0")" && pwd)
hrx device info > "$here/device.txt"
cat "$1/input.txt" > "$here/copied.txt"
PROBE
chmod +x "$work/prog/probe.sh"
echo "from outside" > "$work/data/input.txt"

"$board" --fresh --bind "$work/data" run "$work/prog/probe.sh" "$work/data" > "$work/out.txt" 2>&1 ||
    { cat "$work/out.txt"; fail "an absolute path with --bind did not run"; }
grep -q '^Firmware' "$work/prog/device.txt" || fail "the tool gave no answer on the board"
grep -qx 'from outside' "$work/prog/copied.txt" || fail "the bound directory was not there"

rm -f "$work/prog/device.txt"
(cd "$work/prog" && "$board" --fresh run ./probe.sh "$work/prog" > /dev/null 2>&1 < /dev/null) || true
[ -s "$work/prog/device.txt" ] || fail "a relative path did not run"

# Without --bind the other directory is not there: the program fails.
if "$board" --fresh run "$work/prog/probe.sh" "$work/data" > /dev/null 2>&1; then
    fail "a directory that was not bound was seen on the board"
fi

if [ -n "$mips_program" ] && [ -f "$mips_program" ]; then
    status=0
    "$board" --fresh run "$mips_program" > "$work/out.txt" 2>&1 || status=$?
    [ $status = 2 ] && grep -q 'is a MIPS program' "$work/out.txt" ||
        { cat "$work/out.txt"; fail "a MIPS program was not refused on the native board"; }
fi
echo "board-run: ok"
