#!/usr/bin/env python3
"""Check the per-CPU first chunk's boot line against the kernel ELF.

    check_percpu_embed.py --log LOG --elf ELF [--nm llvm-nm-19]

Computes the layout from the image's static per-CPU section
(__per_cpu_start to __per_cpu_end) with the set-up's reserved (8 KB) and
dynamic (28 KB) sizes and 64 KB pages, and requires the console to show
"percpu: Embedded N pages/cpu sS rR dD uU" with exactly those figures.
"""
import argparse
import re
import subprocess
import sys

PAGE = 65536
RESERVED = 8192
DYNAMIC = 28672
DYNAMIC_EARLY = 12288
MIN_UNIT = 65536
ATOM = 65536


def symbols(nm, elf, names):
    out = subprocess.run([nm, "--defined-only", elf], check=True, capture_output=True,
                         text=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] in names:
            found[fields[2]] = int(fields[0], 16)
    return found


def round_up(v, a):
    return (v + a - 1) // a * a


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--nm", default="llvm-nm-19")
    args = p.parse_args()

    syms = symbols(args.nm, args.elf, {"__per_cpu_start", "__per_cpu_end"})
    if len(syms) != 2:
        print("check_percpu_embed: per-CPU section symbols missing from", args.elf)
        return 1
    static = syms["__per_cpu_end"] - syms["__per_cpu_start"]
    size_sum = round_up(static + RESERVED + max(DYNAMIC, DYNAMIC_EARLY), PAGE)
    dyn = size_sum - static - RESERVED
    unit = round_up(max(size_sum, MIN_UNIT), ATOM)
    want = "percpu: Embedded %d pages/cpu s%d r%d d%d u%d" % (size_sum // PAGE, static, RESERVED,
                                                              dyn, unit)
    with open(args.log, errors="replace") as f:
        lines = [re.sub(r"^\[\s*\d+\.\d+\]\s?", "", l.rstrip("\n")) for l in f]
    got = [l for l in lines if l.startswith("percpu: Embedded ")]
    if got != [want]:
        print("check_percpu_embed: expected exactly %r, the console has %r" % (want, got))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
