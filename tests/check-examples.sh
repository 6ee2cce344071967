#!/bin/sh
# The porting guide quotes its programs as they stand in docs/examples:
# every file there appears in docs/porting.md whole, as an indented
# block, and every file of examples/ that the guide links exists.
#   check-examples.sh SOURCE-DIR
. "$(dirname "$0")/../scripts/help.sh"
set -eu
exec python3 - "$1" <<'PY'
import os, re, sys
top = sys.argv[1]
guide_path = os.path.join(top, "docs", "porting.md")
guide = open(guide_path).read()
examples = os.path.join(top, "docs", "examples")
failed = False
for name in sorted(os.listdir(examples)):
    text = open(os.path.join(examples, name)).read()
    block = "".join("    " + line if line.strip() else "\n" for line in text.splitlines(True))
    if "\n" + block not in guide:
        print(f"docs/porting.md does not quote docs/examples/{name} as it stands", file=sys.stderr)
        failed = True
for name in sorted(set(re.findall(r"\]\(examples/([^)]+)\)", guide))):
    if not os.path.exists(os.path.join(examples, name)):
        print(f"docs/porting.md names examples/{name}, which is not there", file=sys.stderr)
        failed = True
sys.exit(failed)
PY
