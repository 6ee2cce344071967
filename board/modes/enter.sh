#!/bin/sh
# COMMAND in the board that is up, from its namespaces, where run.sh
# enters them with nsenter, the machine's tree still in view: each DIR
# given is bound into the board's root ROOT (once), then COMMAND runs
# chrooted there, in CWD when the board has it, else in /.
#   modes/enter.sh ROOT CWD [--bind DIR]... -- COMMAND [ARG]...
. "$(dirname "$0")/../../scripts/help.sh"
root=$1 cwd=$2
shift 2
while [ "$1" != -- ]; do
    [ "$1" = --bind ] || { mkdir -p "$root$1"; mountpoint -q "$root$1" || mount --bind "$1" "$root$1"; }
    shift
done
shift
exec chroot "$root" /bin/sh -c "cd \"\$0\" 2>/dev/null || cd /; exec \"\$@\"" "$cwd" "$@"
