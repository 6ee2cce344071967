#!/bin/sh
# A board that stays up: board.sh up from the machine, then runs on it
# keep its state (a SEL entry, a file in its /var) until board.sh down,
# and board.sh is on its PATH; a
# second up says that one is up; --fresh, and run after down, use a board
# of their own that shares nothing with it, port 623 included; a program
# of one's own runs on it by a relative path.
#   board-up.sh BOARD_SH
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
board=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/hrx-board-up.XXXXXX")
export HRX_BOARD_UP_DIR="$work/up"
# Every step within a bound; the board goes down whatever happens.
step() { timeout 120 "$board" "$@"; }
trap 'timeout 60 "$board" down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "board-up: $*" >&2; exit 1; }
entries() { sed -n 's/^Entries *: //p'; }

step up > "$work/out" 2>&1 || { cat "$work/out"; fail "up failed"; }
status=0
step up > "$work/out" 2>&1 || status=$?
[ $status = 1 ] && grep -q 'a board is up' "$work/out" || { cat "$work/out"; fail "a second up did not say that one is up"; }

before=$(step run hrx sel info | entries)
step run hrx sel add 0x04 0x01 0x30 0x01 0x57 0x00 0x00 > /dev/null || fail "sel add failed"
after=$(step run hrx sel info | entries)
[ "$after" = $((before + 1)) ] || fail "the SEL had $before entries, then $after after an add"
step run sh -c 'echo kept > /var/run/mark' || fail "writing the board's /var failed"
# board.sh as the board's PATH has it.
step run sh -c 'board.sh --help' > "$work/out" 2>&1 && grep -q '^The demo board' "$work/out" ||
    { cat "$work/out"; fail "board.sh on the board's PATH failed"; }
[ "$(step run cat /var/run/mark)" = kept ] || fail "the board's /var was not kept between runs"

# A board of its own beside it: its own /var, SEL and engine port.
step --fresh run sh -c '[ ! -e /var/run/mark ] && hrx sel info' > "$work/out" 2>&1 ||
    { cat "$work/out"; fail "a fresh board beside the one up failed, or saw its /var"; }
[ "$(entries < "$work/out")" = "$before" ] || fail "a fresh board saw the SEL of the one up"

mkdir "$work/prog"
printf '#!/bin/sh\nhrx device info > "$(dirname "$0")/device.txt"\n' > "$work/prog/probe.sh"
chmod +x "$work/prog/probe.sh"
(cd "$work/prog" && step run ./probe.sh) || fail "a program by a relative path did not run on the board that is up"
grep -q '^Firmware' "$work/prog/device.txt" || fail "the program's directory was not bound"

step down > "$work/out" 2>&1 || { cat "$work/out"; fail "down failed"; }
grep -qx 'board: down' "$work/out" || { cat "$work/out"; fail "down did not take the board down"; }
# Without a board up, run brings one up and down again.
step run sh -c '[ ! -e /var/run/mark ]' > "$work/out" 2>&1 || { cat "$work/out"; fail "run after down saw the old board"; }
grep -q '^board: up' "$work/out" && grep -qx 'board: down' "$work/out" || { cat "$work/out"; fail "run after down did not bring a board of its own up and down"; }
status=0
step down > "$work/out" 2>&1 || status=$?
[ $status = 1 ] && grep -q 'no board is up' "$work/out" || { cat "$work/out"; fail "down without a board did not say so"; }
echo "board-up: ok"
