#!/bin/sh
# The sandbox as its callers use it: a directory named with --bind, even
# by a relative path, is there inside at its absolute path; the machine's
# /var, /conf and /tmp are not; a missing one is refused; and a run
# leaves nothing behind in TMPDIR.
#   check-sandbox.sh SOURCE-DIR
. "$(dirname "$0")/../scripts/help.sh"
set -eu
sandbox=$(cd "$1" && pwd)/tests/sandbox.sh
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
mkdir "$TMPDIR/work" "$TMPDIR/work/shown"
echo here > "$TMPDIR/work/shown/mark"
cd "$TMPDIR/work"
seen=$("$sandbox" --bind shown -- cat "$TMPDIR/work/shown/mark")
[ "$seen" = here ] || { echo "a relative --bind is not at its absolute path inside" >&2; exit 1; }
# shellcheck disable=SC2016 # expanded inside
"$sandbox" -- sh -c '[ -z "$(ls -A /var/run)$(ls -A /conf)$(ls -A /tmp)" ] && [ "$(ls -A /var)" = run ]' ||
    { echo "the machine's /var, /conf or /tmp show inside" >&2; exit 1; }
if "$sandbox" --bind missing -- true 2>/dev/null; then
    echo "a missing --bind directory is not refused" >&2
    exit 1
fi
left=$(cd "$TMPDIR" && ls -A | grep -v '^work$' || :)
[ -z "$left" ] || { echo "left behind in TMPDIR: $left" >&2; exit 1; }
echo "sandbox: binds, empty BMC paths, refusal and clean-up as expected"
