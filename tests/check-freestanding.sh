#!/bin/sh
# The library runs without start-up work and without the C++ runtime: no
# object of its own registers a static constructor, only the sensor-name
# code allocates from the heap, and every symbol that the library leaves
# undefined is libc's or a host service. libc's names are those of a
# glibc version (NAME@GLIBC_...), or, given LIBC (a C library without
# symbol versions: musl's libc.so), those that LIBC defines.
#   check-freestanding.sh LIBRARY NM READELF "OBJECT;OBJECT;..." [LIBC]
. "$(dirname "$0")/../scripts/help.sh"
set -eu
lib=$1 nm=$2 readelf=$3 objects=$4 libc=${5:-}
status=0

# Static constructors land in .init_array (or the old .ctors), with a
# priority suffix when one is given. The library is linked without the
# compiler's start files, so it has none of these sections, and no
# DT_INIT or DT_INIT_ARRAY, at all.
startup=$("$readelf" -SW "$lib" | grep -oE '\.(init|init_array|preinit_array|ctors)[.0-9]* ' || true)
entries=$("$readelf" -dW "$lib" | grep -oE '\((INIT|INIT_ARRAY|PREINIT_ARRAY)\)' || true)
if [ -n "$startup$entries" ]; then
    echo "$(basename "$lib") has start-up work: $(echo $startup $entries)" >&2
    status=1
fi
IFS=';'
for object in $objects; do
    sections=$("$readelf" -SW "$object" | grep -oE '\.(init_array|preinit_array|ctors)[.0-9]*' || true)
    if [ -n "$sections" ]; then
        echo "$(basename "$object") has a static constructor ($(echo "$sections" | sort -u | tr '\n' ' '))" >&2
        status=1
    fi
done
unset IFS

# The heap is for the sensor names alone, which SDRAPI keeps.
IFS=';'
for object in $objects; do
    case "$(basename "$object")" in SDRAPI.cpp.o) continue ;; esac
    allocators=$("$nm" --undefined-only "$object" | awk '{print $NF}' |
        grep -xE 'malloc|calloc|realloc|reallocarray|strdup|strndup|posix_memalign|aligned_alloc|memalign|valloc' || true)
    if [ -n "$allocators" ]; then
        echo "$(basename "$object") allocates from the heap ($(echo "$allocators" | tr '\n' ' '))" >&2
        status=1
    fi
done
unset IFS

host_services="PostMsg PostMsgNonBlock GetMsg IDBG_LINUXAPP_DbgOut gm_lock_mutex gm_unlock_mutex
file_lock_write file_unlock get_platformid get_platformid_ix
HRX_ChassisIdentify HRX_SensorAverage HRX_IsIOXMPresent
hrxhost_post_checked"
# shellcheck disable=SC2086 # the lists are words
known=" $(printf '%s ' $host_services)"
if [ -n "$libc" ]; then
    known="$known$("$nm" -D --defined-only "$libc" | awk '{printf "%s ", $NF}')"
fi
for symbol in $("$nm" -D --undefined-only "$lib" | awk '{print $NF}'); do
    case "$symbol" in
        *@GLIBC_*) continue ;;
    esac
    case "$known" in
        *" $symbol "*) continue ;;
    esac
    echo "undefined symbol $symbol is neither libc's nor a host service" >&2
    status=1
done
[ $status = 0 ] && echo "no static constructors, heap for the sensor names alone, undefined symbols libc's and the host services"
exit $status
