#!/usr/bin/env python3
"""Every PENDING mark names its subsystem with a tag from the documented list.

The change that lands a subsystem removes its marks with one grep of the
tag, so an untagged mark, or a tag nobody documented, would be missed.
"""
import re
import subprocess
import sys

top = sys.argv[1]
doc = open(f"{top}/Documentation/README.md", encoding="utf-8").read()
section = doc.split("## PENDING", 1)[1].split("\n## ", 1)[0]
tags = set(re.findall(r"^\| `([a-z0-9-]+)` \|", section, re.M))
if not tags:
    print("FAIL: no tag table in the PENDING section of Documentation/README.md")
    sys.exit(1)

# Spelt in two pieces so that this file does not match its own search.
mark = "PEND" + "ING"
out = subprocess.run(["git", "-C", top, "grep", "-n", "-E", mark + r"(\(|:)"],
                     capture_output=True, text=True).stdout
bad = []
for line in out.splitlines():
    text = line.split(":", 2)[2]
    for m in re.finditer(r"\b" + mark + r"(\(([^)]*)\))?(:)?", text):
        if m.group(1) is None and m.group(3):
            bad.append(f"untagged: {line}")
        elif m.group(1) is not None and m.group(2) not in tags and m.group(2) != "<tag>":
            bad.append(f"unknown tag '{m.group(2)}': {line}")
for b in bad:
    print(b)
print(f"{len(tags)} tags; {len(bad)} bad marks")
sys.exit(1 if bad else 0)
