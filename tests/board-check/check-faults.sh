#!/bin/sh
# hrx-board-check on boards that break one rule each (fixture board,
# each in a sandbox of its own): the check fails, and the rules it finds
# to fix are exactly the broken ones. The first case breaks nothing: all
# hold.
#   check-faults.sh CHECK FIXTURE TREE
# TREE: the build tree that holds both and their libraries.
. "$(dirname "$0")/../../scripts/help.sh"
set -eu
check=$1 fixture=$2 tree=$3
sandbox="$(dirname "$0")/../sandbox.sh"
export HRX_PLATFORM_NAME=DEMO
failed=0
# case | what the fixture breaks | the handler's faults | the rules to fix
cases="
intact||-|
no BmcSharedMem|--no-segment 1|-|BmcSharedMem
SensorSharedMem's size|--segment-size 5:1000|-|SensorSharedMem
no NvrSharedMem|--no-segment 2|-|NvrSharedMem
HandlerHostPid 0|--handler-pid 0|-|HandlerHostPid
HandlerHostPid of no process|--handler-pid 99999|-|HandlerHostPid
HandlerHostPid of a process that reads no queue|--handler-pid self|-|HandlerHostPid
HandlerHostPid of a zombie|--handler-pid zombie|-|HandlerHostPid
no message handler|--no-handler|-|HandlerHostPid ReplyQueue
a file for a queue|--file /var/PEFTaskQ|-|queue /var/PEFTaskQ
a queue its owner can't read|--mode /var/HRXAPIQ:200|-|queue /var/HRXAPIQ
no SEL file|--no-conf /conf/SEL.dat|-|conf /conf/SEL.dat
a restart that doesn't publish|--handler no-publish|no-publish|restart publishes
a restart that answers what waited|--handler keeps-waiting|keeps-waiting|restart drops
replies to /var/HRXAPIQ|--handler api-queue|api-queue|ReplyQueue
"
IFS='
'
for line in $cases; do
    IFS='|' read -r name breaks faults expected <<EOF2
$line
EOF2
    [ "$faults" != - ] || faults=
    status=0
    # shellcheck disable=SC2086 # the fixture's options
    out=$(IFS=' '; HRX_FIXTURE_HANDLER=$faults "$sandbox" --bind "$tree" -- \
        "$fixture" board $breaks -- "$check" --wait 2 \
        --stop-handler 'kill $(cat /var/run/fixture-handler.pid)' \
        --start-handler "$fixture handler >/dev/null 2>&1 &" 2>&1) || status=$?
    found=$(echo "$out" | sed -n 's/^\(.*[^ ]\) *FIX: .*/\1/p' | paste -sd' ' -)
    want=0
    [ -z "$expected" ] || want=1
    if [ "$status" = $want ] && [ "$found" = "$expected" ]; then
        echo "ok   $name: ${expected:-all hold}"
    else
        echo "FAIL $name: status $status (want $want), to fix: '$found' (want '$expected')"
        echo "$out" | sed 's/^/     /'
        failed=1
    fi
done
exit $failed
