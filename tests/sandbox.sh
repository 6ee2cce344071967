#!/bin/sh
# Runs a command in private mount, IPC and process namespaces, chrooted
# into a fresh tmpfs root: the machine's directories are bound read-only but
# for the ones named with --bind, and /var (with /var/run), /conf and
# /tmp are empty tmpfs, so nothing reaches the machine's real BMC paths
# or System V keys.
#   sandbox.sh [--root DIR] [--bind DIR]... [--net] [--] COMMAND [ARG]...
# --root names an empty directory of the caller's to mount the new root
# on (the build tree has one); without it a directory under /tmp is used
# and removed afterwards.
# --net adds a network namespace with its own loopback (servers on fixed
# ports never meet the machine's).
# COMMAND is the first process of its process namespace, which has its
# own /proc: when it ends, or the sandbox is killed, every process that
# it started ends with it, so nothing started inside outlives COMMAND.
# Run by a normal user, the namespaces are made in a user namespace of its
# own in which the user is root (unshare --map-root-user: the kernel must
# allow unprivileged user namespaces; scripts/setup.sh checks it).
. "$(dirname "$0")/../scripts/help.sh"
set -eu

usage() {
    echo "sandbox.sh: no command to run; usage:" >&2
    sed -n '7s/^# */    /p' "$0" >&2
    exit 2
}

if [ "${HRX_IN_SANDBOX:-}" != 1 ]; then
    export HRX_IN_SANDBOX=1
    more="--pid --fork --kill-child"
    user="--user --map-root-user"
    [ "$(id -u)" != 0 ] || user=
    given_root='' skip='' dashdash='' command=''
    for arg; do
        if [ -n "$skip" ]; then skip=; continue; fi
        [ -z "$dashdash" ] || { command=1; break; }
        case "$arg" in
            --net) more="$more --net" ;;
            --root) given_root=1; skip=1 ;;
            --bind) skip=1 ;;
            --) dashdash=1 ;;
            *) command=1; break ;;
        esac
    done
    [ -n "$command" ] || usage
    if [ -n "$given_root" ]; then
        # shellcheck disable=SC2086 # lists of options
        exec unshare $user $more --mount --ipc --propagation private -- "$0" "$@"
    fi
    # A root directory of its own, removed when the namespaces are gone
    # (the tmpfs on it was only ever mounted in them).
    root=$(mktemp -d "${TMPDIR:-/tmp}/hrx-sandbox.XXXXXX")
    status=0
    # shellcheck disable=SC2086
    unshare $user $more --mount --ipc --propagation private -- "$0" --root "$root" "$@" || status=$?
    rmdir "$root" 2>/dev/null || :
    exit $status
fi

# Root's tools (chroot, ...) wherever it came from: it is root here.
export PATH="$PATH:/usr/sbin:/sbin"

binds=
root=
net=
while [ $# -gt 0 ]; do
    case "$1" in
        --bind)
            # Bound at the same absolute path inside: a relative DIR is
            # taken from the caller's directory, never joined to the root's.
            dir=$(cd "$2" 2>/dev/null && pwd) || { echo "sandbox.sh: --bind $2: no such directory" >&2; exit 2; }
            binds="$binds $dir"; shift 2 ;;
        --root) root=$2; shift 2 ;;
        --net) net=1; shift ;;
        --) shift; break ;;
        *) break ;;
    esac
done

[ $# -gt 0 ] || usage
[ -n "$root" ] || root=$(mktemp -d "${TMPDIR:-/tmp}/hrx-sandbox.XXXXXX")
mkdir -p "$root"
mount -t tmpfs -o mode=0755 hrx-sandbox "$root"

for entry in /usr /etc /opt /bin /sbin /lib /lib32 /lib64 /libx32 /dev /proc /sys; do
    [ -e "$entry" ] || continue
    if [ "$entry" = /proc ]; then
        mkdir -p "$root/proc"
        mount -t proc proc "$root/proc"
        continue
    fi
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$root$entry"
    else
        mkdir -p "$root$entry"
        mount --rbind "$entry" "$root$entry"
    fi
done
for dir in $binds; do
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir"
done
mkdir -p "$root/var/run" "$root/conf" "$root/tmp"
chmod 1777 "$root/tmp"

if [ -n "$net" ]; then
    ip link set lo up
    export HRX_SANDBOX_NET=1
fi

# Descriptors up to the hard limit, whoever runs it: a user's soft limit
# is often 1024, where root's is higher, and valgrind keeps the soft
# limit it starts with as the program's ceiling.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || :

# The shell stays the namespace's first process, with COMMAND its child:
# it reaps what is left to it (a process whose parent died), and COMMAND
# keeps the signal handling of any process (the first one ignores the
# signals that it doesn't catch).
cwd=$(pwd)
exec chroot "$root" /bin/sh -c 'cd "$0" 2>/dev/null || cd /; "$@"; exit $?' "$cwd" "$@"
