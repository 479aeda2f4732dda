#!/usr/bin/env python3
"""Compiles a lock-rule probe twice with the kernel's own flags.

With -DTAKE_LOCK the probe takes the lock around its access and must
build; without it the access is bare and the build must fail with a
thread-safety diagnostic naming the guarded field. The first half shows
that a failure of the second comes from the lock rule, not from a typo.
"""
import argparse
import subprocess
import sys


def compile_probe(cxx, flags, source, define):
    cmd = [cxx, *flags, "-fsyntax-only", "-x", "c++", source]
    if define:
        cmd.append("-DTAKE_LOCK")
    return subprocess.run(cmd, capture_output=True, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--field", required=True, help="the guarded field the diagnostic must name")
    ap.add_argument("flags", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    flags = [f for f in args.flags if f != "--"]

    locked = compile_probe(args.cxx, flags, args.source, True)
    if locked.returncode != 0:
        print(f"FAIL: the probe with its lock taken does not build:\n{locked.stderr}")
        return 1
    bare = compile_probe(args.cxx, flags, args.source, False)
    if bare.returncode == 0:
        print(f"FAIL: reading '{args.field}' without its lock builds")
        return 1
    diag = [l for l in bare.stderr.splitlines() if "thread-safety" in l and args.field in l]
    if not diag:
        print(f"FAIL: the bare probe fails, but not on a lock rule for '{args.field}':\n{bare.stderr}")
        return 1
    print(f"ok: {diag[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
