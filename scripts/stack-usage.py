#!/usr/bin/env python3
"""Worst-case stack of each exported function, from the call graphs that
GCC writes with -fcallgraph-info=su (one .ci file per object).

    stack-usage.py EXPORTED-NAMES HOST-SERVICES FILE.ci...

EXPORTED-NAMES is a file of names, one a line; HOST-SERVICES a list of
the names that the host process provides (may be empty). Prints one
Markdown table row per exported function: the deepest chain of
the library's own frames, in bytes, and what it calls outside the library
(host services, and indirect calls: the handler host's command handlers
and the SDR walk's visitors) whose stack comes on top. Calls into libc
count as leaves."""
import re
import sys

NODE = re.compile(r'node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
FRAME = re.compile(r'\\n(\d+) bytes \((static|dynamic|dynamic,bounded)\)')
INDIRECT = "__indirect_call"


def short_name(title, label):
    """The function's name from its label, or its symbol when the label
    names none (GCC prints some declarations with attributes that way)."""
    head = label.split("\\n")[0].split("(")[0].split(" ")[-1]
    if re.fullmatch(r"[\w:{}~<>]+", head):
        return head
    return title.split(":")[-1]


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__)
        return
    exported = [line.strip() for line in open(sys.argv[1]) if line.strip()]
    host = set(sys.argv[2].split())
    frames, names, kinds, calls = {}, {}, {}, {}
    for path in sys.argv[3:]:
        text = open(path).read()
        for title, label in NODE.findall(text):
            frame = FRAME.search(label)
            if frame:
                frames[title] = int(frame.group(1))
                kinds[title] = frame.group(2)
                names[title] = short_name(title, label)
        for source, target in EDGE.findall(text):
            calls.setdefault(source, set()).add(target)

    memo = {}

    def deepest(title, active):
        """(bytes, chain, outside calls, unbounded) of the worst path from title."""
        if title in memo:
            return memo[title]
        if title in active:
            return 0, ["(recursion)"], set(), True
        active.add(title)
        best, chain, outside, unbounded = 0, [], set(), kinds[title] != "static"
        for callee in sorted(calls.get(title, ())):
            if callee in frames:
                depth, sub, out, unb = deepest(callee, active)
                outside |= out
                unbounded |= unb
                if depth > best:
                    best, chain = depth, sub
            elif callee == INDIRECT:
                outside.add("indirect call")
            elif callee in host:
                outside.add(callee)
        active.discard(title)
        result = (frames[title] + best, [names[title]] + chain, outside, unbounded)
        memo[title] = result
        return result

    for name in exported:
        if name not in frames:
            continue
        depth, chain, outside, unbounded = deepest(name, set())
        notes = ", ".join(sorted(outside)) if outside else "none"
        bound = "" if not unbounded else " (not bounded)"
        print(f"| `{name}` | {depth}{bound} | {' > '.join(chain)} | {notes} |")


if __name__ == "__main__":
    main()
