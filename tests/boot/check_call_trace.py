#!/usr/bin/env python3
"""Check a call trace printed on a console log against the kernel ELF.

    check_call_trace.py --log LOG --elf ELF [--nm llvm-nm-19] NAME...

Finds the "Call trace:" blocks of LOG, resolves every frame to the function
containing it (from the ELF's sized symbols; the boot must have run with
KASLR off so that printed addresses are link addresses) and requires:
  - every frame of every block lies inside a function;
  - in the first block (or --block N), the first frame is in NAME[0] and
    the other NAMEs follow in this order (not necessarily adjacent).
Exits 1 with the resolved trace on any failure, also when LOG has no trace.
"""
import argparse
import bisect
import re
import subprocess
import sys

TRACE_HEADER = re.compile(r"Call trace:\s*$")
# An optional "[    1.234567] " timestamp before the text.
PREFIX = re.compile(r"^(\[\s*\d+\.\d+\]\s?)?")
HEX_FRAME = re.compile(r"^\s+(0x[0-9a-fA-F]+)\s*$")
# The form printed once the kernel has symbol names: " name+0x1c/0x40 [module]".
SYM_FRAME = re.compile(r"^\s+([A-Za-z_.$][\w.$]*)\+0x[0-9a-fA-F]+/0x[0-9a-fA-F]+(\s+\[\S+\])?\s*$")

TEXT_TYPES = set("tTwW")


class Symbols:
    """Function symbols of an ELF by address range."""

    def __init__(self, nm, elf):
        out = subprocess.run([nm, "-S", "--defined-only", elf], check=True,
                             capture_output=True, text=True).stdout
        funcs = []
        for line in out.splitlines():
            fields = line.split(None, 3)
            if len(fields) != 4 or fields[2] not in TEXT_TYPES:
                continue
            start, size = int(fields[0], 16), int(fields[1], 16)
            if size:
                funcs.append((start, start + size, fields[3]))
        if not funcs:
            raise SystemExit(f"check_call_trace: no sized function symbols in {elf}")
        funcs.sort()
        self.funcs = funcs
        self.starts = [f[0] for f in funcs]
        self.names = self._demangle(nm, {f[2] for f in funcs})

    def _demangle(self, nm, raw):
        """raw name -> the name a trace expectation uses (C++ names without
        namespaces or parameters)."""
        mangled = sorted(n for n in raw if n.startswith("_Z"))
        names = {n: n for n in raw}
        if mangled:
            filt = re.sub(r"llvm-nm", "llvm-cxxfilt", nm)
            out = subprocess.run([filt], input="\n".join(mangled), check=True,
                                 capture_output=True, text=True).stdout.splitlines()
            for m, d in zip(mangled, out):
                d = d.replace("(anonymous namespace)::", "").split("(", 1)[0]
                names[m] = d.rsplit("::", 1)[-1]
        return names

    def lookup(self, addr):
        """Names of every function whose range holds addr (aliases share one)."""
        i = bisect.bisect_right(self.starts, addr)
        found = []
        while i > 0:
            i -= 1
            start, end, name = self.funcs[i]
            if start <= addr < end:
                found.append(self.names[name])
            # Ranges do not nest: stop once far below addr.
            if addr - start > 1 << 24:
                break
        return found

    def known(self, name):
        return name in self.names.values()


def find_traces(lines):
    """Each "Call trace:" block as a list of frame texts (hex or symbolic)."""
    blocks = []
    current = None
    for raw in lines:
        line = PREFIX.sub("", raw.rstrip("\r\n"))
        if TRACE_HEADER.search(line):
            current = []
            blocks.append(current)
            continue
        if current is None:
            continue
        m = HEX_FRAME.match(line) or SYM_FRAME.match(line)
        if m:
            current.append(m.group(1))
        else:
            current = None
    return blocks


def resolve(frames, syms):
    """[(text, [names])]: a return address (every frame after the first) is
    looked up one byte back, so a call that ends its function is attributed
    to that function, not to the next one."""
    out = []
    for i, text in enumerate(frames):
        if text.startswith("0x"):
            addr = int(text, 16)
            names = syms.lookup(addr - 1 if i else addr)
        else:
            names = [text] if syms.known(text) else []
        out.append((text, names))
    return out


def check_sequence(resolved, expected):
    """'' when expected[0] is the first frame and the rest follow in order."""
    if not resolved:
        return "the trace has no frames"
    if expected[0] not in resolved[0][1]:
        return f"the first frame is not in {expected[0]}"
    pos = 1
    for name in expected[1:]:
        while pos < len(resolved) and name not in resolved[pos][1]:
            pos += 1
        if pos == len(resolved):
            return f"{name} does not follow in order"
        pos += 1
    return ""


def show(resolved):
    for i, (text, names) in enumerate(resolved):
        print(f"  #{i:<2} {text:<20} {' = '.join(names) if names else '(not in any function)'}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--log", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--nm", default="llvm-nm-19")
    ap.add_argument("--block", type=int, default=0, help="which trace holds the sequence")
    ap.add_argument("expected", nargs="+", help="function names, outermost last")
    args = ap.parse_args(argv)

    try:
        with open(args.log, errors="replace") as f:
            blocks = find_traces(f)
    except OSError as e:
        print(f"FAIL: cannot read the log: {e}")
        return 1
    if not blocks:
        print(f"FAIL: no \"Call trace:\" in {args.log}")
        return 1
    if not -len(blocks) <= args.block < len(blocks):
        print(f"FAIL: {len(blocks)} call trace(s) in {args.log}, no block {args.block}")
        return 1

    syms = Symbols(args.nm, args.elf)
    failures = []
    resolved = [resolve(b, syms) for b in blocks]
    for n, r in enumerate(resolved):
        for i, (text, names) in enumerate(r):
            if not names:
                failures.append(f"trace {n} frame #{i} ({text}) is not inside a function")
    problem = check_sequence(resolved[args.block], args.expected)
    if problem:
        failures.append(f"trace {args.block}: {problem} (expected {' '.join(args.expected)})")

    if failures:
        for msg in failures:
            print(f"FAIL: {msg}")
        for n, r in enumerate(resolved):
            print(f"Call trace {n}:")
            show(r)
        return 1
    print(f"ok: {len(blocks)} call trace(s); trace {args.block} has {' '.join(args.expected)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
