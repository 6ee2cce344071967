# Sourced first thing by the project's scripts: "--help" (or -h) as the
# first argument prints the script's leading comment, which gives its
# usage, and exits 0 without doing anything else.
case "${1:-}" in
-h|--help)
    sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p;}}' "$0"
    exit 0 ;;
esac
