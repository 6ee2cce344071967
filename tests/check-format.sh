#!/bin/sh
# The C and C++ sources keep the house style of .clang-format: each is
# checked with clang-format-14 --dry-run --Werror, and the files that it
# would change are named. The sources are git's tracked files, or the
# tree's own files (build trees left out) where SOURCE-DIR is no git
# checkout. With --fix the files are formatted in place instead.
# Without clang-format-14 it says so and exits 77, which ctest counts as
# skipped.
#   check-format.sh [--fix] SOURCE-DIR
. "$(dirname "$0")/../scripts/help.sh"
set -eu
fix=
if [ "${1:-}" = --fix ]; then
    fix=1
    shift
fi
if [ $# != 1 ]; then
    echo "usage: check-format.sh [--fix] SOURCE-DIR" >&2
    exit 2
fi
top=$(cd "$1" && pwd -P)
cd "$top"

# Left out, each with its reason:
#   include/  the library's public C headers: their tables of fields and
#             of macros are aligned by hand (types padded to one column,
#             a comment column kept past a longer line), which
#             clang-format 14 can't keep, and HRXAPI.h includes the
#             family headers in the order of the documentation.
# Formatted in a style of their own:
#   docs/examples/  the porting guide quotes them whole, indented by four
#                   (tests/check-examples.sh): 96 columns, 100 in the
#                   guide; the project's header after the system's.
examples_style="{BasedOnStyle: InheritParentConfig, ColumnLimit: 96, IncludeCategories:
    [{Regex: '^<HRXAPI\\.h>\$', Priority: 2}, {Regex: '.*', Priority: 1}]}"

if ! command -v clang-format-14 >/dev/null; then
    echo "check-format.sh: clang-format-14 is missing (Debian's package clang-format-14): the format is not checked" >&2
    exit 77
fi

if [ "$(git rev-parse --show-toplevel 2>/dev/null || true)" = "$top" ]; then
    sources=$(git ls-files -- '*.c' '*.cpp' '*.h')
else
    sources=$(find . \( -name '.?*' -o -path ./build -o -path './build-*' \) -prune -o \
        -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
fi
if [ -z "$sources" ]; then
    echo "check-format.sh: no C or C++ sources under $top" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/hrx-format.XXXXXX")
trap 'rm -rf "$work"' EXIT
unformatted=
checked=0
for file in $sources; do
    case $file in
    include/*) continue ;;  # left out: see above
    docs/examples/*) style=$examples_style ;;
    *) style=file ;;
    esac
    [ -f "$file" ] || continue  # tracked, but removed from the work tree
    checked=$((checked + 1))
    if [ -n "$fix" ]; then
        clang-format-14 -i --style="$style" "$file"
        continue
    fi
    clang-format-14 --dry-run --Werror --style="$style" "$file" >"$work/out" 2>&1 && continue
    # Anything but a difference of format (an unreadable file, a broken
    # .clang-format) is shown as it is.
    if ! grep -q 'code should be clang-formatted' "$work/out"; then
        cat "$work/out" >&2
        echo "check-format.sh: clang-format-14 failed on $file" >&2
        exit 1
    fi
    unformatted="$unformatted $file"
done
[ -n "$fix" ] && exit 0

if [ -n "$unformatted" ]; then
    count=$(printf '%s\n' $unformatted | wc -l)
    echo "these $count files are not in the house style of .clang-format:" >&2
    printf '    %s\n' $unformatted >&2
    echo "format them with: tests/check-format.sh --fix ." >&2
    exit 1
fi
echo "all $checked sources are in the house style"
