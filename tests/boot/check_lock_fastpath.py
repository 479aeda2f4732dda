#!/usr/bin/env python3
"""Check the inline lock paths in the test image's machine code.

    check_lock_fastpath.py --elf ELF [--objdump llvm-objdump-19] [--function NAME]
    check_lock_fastpath.py --elf ELF --lock mutex [--nm llvm-nm-19]

Disassembles NAME (default spinlock_fastpath_probe, a function that only
takes and drops a spinlock) and requires:
  - the lock is one atomic site: one acquire compare-and-swap of the
    32-bit word on the LSE path (CASA), or the alternative site that
    calls the LL/SC routine of that compare-and-swap until it is patched
    into CASA, or, without either, one exclusive load-acquire/store pair;
  - the unlock is one store-release of the locked byte (STLRB);
  - the contended path is a call to queued_spin_lock_slowpath, and the
    only other calls go to the out-of-line LL/SC fallbacks (__ll_sc_*);
  - the form flag is read straight from its PC-relative address, not
    through an address loaded first (a GOT entry);
  - the function stays small (the slow path is not inlined).
With --lock mutex it disassembles mutex_fastpath_probe (takes and drops a
mutex) and requires one 64-bit compare-and-swap with acquire ordering to
lock and one with release ordering to unlock (CASA/CASL, their LL/SC
routines until patched, or one exclusive pair each), the rescheduling
point first, and only the mutex slow paths besides.
Exits 1 with the disassembly on any failure.
"""
import argparse
import re
import subprocess
import sys

INSN = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
LSE = re.compile(r"^(cas|casp|swp|ld(add|clr|eor|set|smax|smin|umax|umin)|st(add|clr|eor|set|smax|smin|umax|umin))")
EXCL_LOAD = re.compile(r"^ld(a)?xr[bh]?$|^ld(a)?xp$")
EXCL_STORE = re.compile(r"^st(l)?xr[bh]?$|^st(l)?xp$")
CALL_TARGET = re.compile(r"<([^>+]+)(\+0x[0-9a-f]+)?>")
# A 64-bit load off anything but the stack: the probe only has the lock
# pointer, so this is an address fetched from a table.
ADDRESS_LOAD = re.compile(r"^x\d+, \[x\d+")
MAX_INSNS = 48


def disassemble(objdump, elf, name):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--disassemble-symbols=" + name, elf],
                         check=True, capture_output=True, text=True).stdout
    insns = []
    for line in out.splitlines():
        m = INSN.match(line)
        if m:
            insns.append((m.group(1), m.group(2), line))
    return out, insns


def check(insns):
    errors = []
    if not insns:
        return ["function not found or empty"]
    if len(insns) > MAX_INSNS:
        errors.append(f"{len(insns)} instructions: the slow path looks inlined")

    lse = [(op, args) for op, args, _ in insns if LSE.match(op)]
    loads = [op for op, _, _ in insns if EXCL_LOAD.match(op)]
    stores = [op for op, _, _ in insns if EXCL_STORE.match(op)]
    ll_sc_calls = []
    for op, args, _ in insns:
        m = CALL_TARGET.search(args) if op == "bl" else None
        if m and m.group(1).startswith("__ll_sc"):
            ll_sc_calls.append(m.group(1))
    if ll_sc_calls and not lse:
        if ll_sc_calls != ["__ll_sc___cmpxchg_case_acq_4"]:
            errors.append(f"the lock site calls {ll_sc_calls}, expected one __ll_sc___cmpxchg_case_acq_4")
        if loads or stores:
            errors.append(f"inline exclusives beside the LL/SC site: {loads + stores}")
    elif lse:
        if len(lse) != 1:
            errors.append(f"{len(lse)} LSE atomics on the lock path, expected one: {lse}")
        elif lse[0][0] != "casa" or not lse[0][1].split(",")[0].strip().startswith("w"):
            errors.append(f"the lock is {lse[0]}, expected a 32-bit CASA")
        if loads or stores:
            errors.append(f"inline exclusives beside the LSE path: {loads + stores}")
    elif not (loads == ["ldaxr"] and len(stores) == 1 and stores[0] == "stxr"):
        errors.append(f"no CASA and not one LDAXR/STXR pair: loads {loads}, stores {stores}")

    releases = [op for op, _, _ in insns if op.startswith("stlr")]
    if releases != ["stlrb"]:
        errors.append(f"unlock stores {releases}, expected one STLRB")

    address_loads = [f"{op} {args}" for op, args, _ in insns if op == "ldr" and ADDRESS_LOAD.match(args)]
    if address_loads:
        errors.append(f"loads an address before the flag (GOT): {address_loads}")

    calls = []
    for op, args, _ in insns:
        if op in ("bl", "blr"):
            m = CALL_TARGET.search(args)
            calls.append(m.group(1) if m else args)
    if "queued_spin_lock_slowpath" not in calls:
        errors.append("no call to queued_spin_lock_slowpath")
    others = [c for c in calls if c != "queued_spin_lock_slowpath" and not c.startswith("__ll_sc")]
    if others:
        errors.append(f"unexpected calls: {others}")
    return errors


BRANCH_TARGET = re.compile(r"^(0x)?([0-9a-f]+)")


def symbol_addresses(nm, elf, names):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    addrs = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in names:
            addrs[int(parts[0], 16)] = parts[2]
    return addrs


def check_mutex(insns, slowpaths):
    """slowpaths maps the addresses of the mutex slow paths to their names."""
    errors = []
    if not insns:
        return ["function not found or empty"]
    if len(insns) > MAX_INSNS:
        errors.append(f"{len(insns)} instructions: a slow path looks inlined")
    lse = [(op, args) for op, args, _ in insns if LSE.match(op)]
    loads = [op for op, _, _ in insns if EXCL_LOAD.match(op)]
    stores = [op for op, _, _ in insns if EXCL_STORE.match(op)]
    calls = []
    for op, args, _ in insns:
        if op in ("bl", "b"):
            m = BRANCH_TARGET.match(args)
            target = int(m.group(2), 16) if m else None
            if target in slowpaths:
                calls.append(slowpaths[target])
                continue
            m = CALL_TARGET.search(args)
            name = m.group(1) if m else args
            if op == "bl" or not name.startswith("mutex_fastpath_probe"):
                calls.append(name)
    ll_sc = [c for c in calls if c.startswith("__ll_sc")]
    if lse:
        if [op for op, _ in lse] != ["casa", "casl"] or any(not a.split(",")[0].strip().startswith("x") for _, a in lse):
            errors.append(f"LSE atomics {lse}, expected one 64-bit CASA then one CASL")
    elif ll_sc:
        if ll_sc != ["__ll_sc___cmpxchg_case_acq_8", "__ll_sc___cmpxchg_case_rel_8"]:
            errors.append(f"LL/SC sites {ll_sc}, expected the acquire then the release 64-bit compare-and-swap")
    elif not (loads == ["ldaxr", "ldxr"] and stores == ["stxr", "stlxr"]):
        errors.append(f"no compare-and-swap pair: loads {loads}, stores {stores}")
    if (lse or ll_sc) and (loads or stores):
        errors.append(f"inline exclusives beside the compare-and-swap sites: {loads + stores}")
    others = [c for c in calls if not c.startswith("__ll_sc")]
    if others != ["_cond_resched", "__mutex_lock_slowpath", "__mutex_unlock_slowpath"]:
        errors.append(f"calls {others}, expected _cond_resched, then the lock and unlock slow paths")
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="llvm-objdump-19")
    ap.add_argument("--function", default="spinlock_fastpath_probe")
    ap.add_argument("--lock", choices=("spinlock", "mutex"), default="spinlock")
    ap.add_argument("--nm", default="llvm-nm-19")
    args = ap.parse_args()

    if args.lock == "mutex":
        args.function = "mutex_fastpath_probe"
        text, insns = disassemble(args.objdump, args.elf, args.function)
        slowpaths = symbol_addresses(args.nm, args.elf, {"__mutex_lock_slowpath", "__mutex_unlock_slowpath"})
        errors = check_mutex(insns, slowpaths)
    else:
        text, insns = disassemble(args.objdump, args.elf, args.function)
        errors = check(insns)
    if errors:
        for e in errors:
            print("check_lock_fastpath: " + e, file=sys.stderr)
        print(text, file=sys.stderr)
        return 1
    print(f"check_lock_fastpath: {args.function}: {len(insns)} instructions, one atomic to lock and one to unlock")
    return 0


if __name__ == "__main__":
    sys.exit(main())
