#!/bin/sh
# Every script of the project answers --help with its usage and exits 0
# without doing any work: each runs with nothing on its PATH but what
# printing the usage takes, so that any other command it started would
# fail, and must print its usage, on standard output only.
#   check-help.sh SOURCE-DIR
. "$(dirname "$0")/../scripts/help.sh"
set -eu
top=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/hrx-help.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in sh sed dirname; do
    ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
ln -s "$(python3 -c 'import sys; print(sys.executable)')" "$work/bin/python3"
failed=0
for script in $(find "$top/scripts" "$top/tests" "$top/board" "$top/fuzz" "$top/tools" "$top/.ci" \
        -type f -perm -u+x | sort); do
    head -c2 "$script" | grep -q '^#!' || continue
    name=${script#"$top"/}
    status=0
    (cd "$work" && PATH="$work/bin" "$script" --help >"$work/out" 2>"$work/err") || status=$?
    if [ $status != 0 ] || [ -s "$work/err" ] || ! grep -q "${name##*/}" "$work/out"; then
        echo "$name --help: status $status, no usage naming it, or other output:" >&2
        cat "$work/out" "$work/err" >&2
        failed=1
    fi
done
exit $failed
