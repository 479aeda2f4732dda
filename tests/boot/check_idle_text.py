#!/usr/bin/env python3
"""Check that the idle loop cannot run into freed init text.

    check_idle_text.py --elf ELF --objdump llvm-objdump-19 --nm llvm-nm-19
                       [--root NAME]... [--not-from-init NAME]...

The boot task comes back from its first schedule() only when CPU 0 first
has nothing else to run, which may be after init memory is freed; from
then on it is CPU 0's idle task for good, as every secondary's idle task
is. So every function reachable by direct calls and branches from a
--root (the boot task's code after that schedule(), cpu_startup_entry,
do_idle) must lie outside [__inittext_begin, __inittext_end), and no
function inside that range may call a --not-from-init function itself
(that would put the return address of the boot task's schedule, or of its
idle loop, in init text). Calls through pointers are not followed.
Exits 1 naming each offending path.
"""
import argparse
import bisect
import re
import subprocess
import sys

FUNC_START = re.compile(r"^([0-9a-f]+) <(.+)>:$")
BRANCH = re.compile(r"^\s*([0-9a-f]+):\s+(bl|b|cbz|cbnz|tbz|tbnz|b\.\w+)\s+.*?(?:0x)?([0-9a-f]+) <([^>]+)>")


def base_name(demangled):
    """'rest_init_idle()' and 'ns::f(int)' as 'rest_init_idle' and 'ns::f'."""
    depth = 0
    for i, c in enumerate(demangled):
        if c == "(" and i and depth == 0:
            return demangled[:i]
        depth += c == "<"
        depth -= c == ">"
    return demangled


def symbols(nm, elf):
    out = subprocess.run([nm, "-C", "--defined-only", elf], check=True, capture_output=True,
                         text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            syms.setdefault(base_name(parts[2]), int(parts[0], 16))
    return syms


def call_graph(objdump, elf):
    """Function start -> (name, set of direct branch targets outside it)."""
    out = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", elf], check=True,
                         capture_output=True, text=True).stdout
    funcs = {}
    current = None
    for line in out.splitlines():
        m = FUNC_START.match(line)
        if m:
            current = int(m.group(1), 16)
            funcs[current] = (base_name(m.group(2)), set())
            continue
        m = BRANCH.match(line)
        if m and current is not None:
            funcs[current][1].add(int(m.group(3), 16))
    starts = sorted(funcs)
    # A branch inside the function itself is no edge; one into another
    # function (a call, or a tail call) is.
    graph = {}
    for i, start in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else float("inf")
        name, targets = funcs[start]
        graph[start] = (name, {owner(starts, t) for t in targets if not start <= t < end} - {None})
    return graph


def owner(starts, addr):
    i = bisect.bisect_right(starts, addr) - 1
    return starts[i] if i >= 0 else None


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--elf", required=True)
    p.add_argument("--objdump", default="llvm-objdump-19")
    p.add_argument("--nm", default="llvm-nm-19")
    p.add_argument("--root", action="append", default=[])
    p.add_argument("--not-from-init", action="append", default=[])
    args = p.parse_args()

    syms = symbols(args.nm, args.elf)
    begin, end = syms.get("__inittext_begin"), syms.get("__inittext_end")
    if begin is None or end is None:
        sys.exit("check_idle_text: no __inittext_begin/__inittext_end in %s" % args.elf)
    graph = call_graph(args.objdump, args.elf)
    in_init = lambda a: begin <= a < end
    errors = []

    for root in args.root:
        if root not in syms or syms[root] not in graph:
            errors.append("no function %s in the image" % root)
            continue
        # Breadth first, keeping one path to each function for the report.
        came_from = {syms[root]: None}
        queue = [syms[root]]
        while queue:
            f = queue.pop(0)
            if in_init(f):
                path = []
                while f is not None:
                    path.append(graph[f][0])
                    f = came_from[f]
                errors.append("%s is in init text: %s" % (path[0], " <- ".join(path)))
                continue
            for callee in sorted(graph[f][1]):
                if callee not in came_from:
                    came_from[callee] = f
                    queue.append(callee)
        print("check_idle_text: %s reaches %d functions by direct calls" % (root, len(came_from)))

    for name in args.not_from_init:
        if name not in syms:
            errors.append("no function %s in the image" % name)
            continue
        for f, (caller, callees) in graph.items():
            if in_init(f) and syms[name] in callees:
                errors.append("%s, in init text, calls %s itself" % (caller, name))

    for e in errors:
        print("check_idle_text: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
