#!/usr/bin/env python3
"""The bad-input boot test: boots of the test image with a command line or
device tree a boot loader or a typing user could hand over, each of which
must end soundly (a message and a normal start-up, a readable panic, or a
stop the console explains).

The rows are the ROWS tables of the files in bad_input/ (each imports Row
from bad_input/harness.py). --list prints one row a line, its name and the
seconds CTest should allow; --row NAME boots that row through the runner,
--repeat times over for a stress row, and fails at the first boot that
does not end as the row says.
"""
import argparse
import glob
import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROW_DIR = os.path.join(HERE, "bad_input")
# Per boot: dumping QEMU's tree and editing it; on top of all boots: CTest's slack.
BOOT_MARGIN = 15
CTEST_MARGIN = 30
# No boot of these rows may panic or oops unless it is meant to.
NO_PANIC = r"\A(?![\s\S]*(Kernel panic - not syncing|Internal error: |Unable to handle kernel))"
# Start-up reached its own end (the test image's "ktest.exit=none").
START_UP_END = r"^Start-up ends here: "
RESULT_OK = r"^\d+ passed, 0 failed"


def load_rows():
    sys.path.insert(0, ROW_DIR)
    rows = {}
    for path in sorted(glob.glob(os.path.join(ROW_DIR, "*.py"))):
        if os.path.basename(path) == "harness.py":
            continue
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location("bad_input_" + name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for row in module.ROWS:
            if row.name in rows:
                sys.exit("bad_input: row %s is defined twice" % row.name)
            rows[row.name] = row
    return rows


def runner_cmd(row, args):
    append = [row.append, "ktest.suites=" + row.suites]
    expect = list(row.expect)
    if row.end == "boot":
        # Through free_initmem and the power-off: a start-up fault after
        # the suites still fails the row.
        mode = ["--test"]
        append.append("ktest.exit=none")
        expect += [NO_PANIC, START_UP_END]
    elif row.end == "halt":
        mode = ["--halt"]
        append.append("ktest.exit=none")
        expect += [NO_PANIC, RESULT_OK]
    else:
        mode = ["--crash"]
        # A boot that does not panic must not end in the semihosting call,
        # whose trap without semihosting would panic in its place.
        append.append("ktest.exit=none")
    cmd = [sys.executable, args.runner, "--quiet", "--kernel", args.kernel, "--timeout", str(row.timeout)]
    cmd += mode + row.args
    for pattern in expect:
        cmd += ["--expect", pattern]
    if args.log:
        cmd += ["--log", args.log]
    return cmd + ["--append", " ".join(w for w in append if w)]


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--list", action="store_true", help="print each row's name and CTest time-out")
    p.add_argument("--row", help="boot this row")
    p.add_argument("--runner", default=os.path.join(HERE, "..", "..", "scripts", "run-qemu.py"))
    p.add_argument("--kernel", help="the test image")
    p.add_argument("--log", help="the console of the last boot (the failing one, if any)")
    args = p.parse_args()
    rows = load_rows()
    if args.list:
        for row in rows.values():
            print(row.name, row.repeat * (row.timeout + BOOT_MARGIN) + CTEST_MARGIN)
        return 0
    if not args.row or not args.kernel:
        p.error("--row and --kernel are needed to boot a row")
    row = rows.get(args.row)
    if row is None:
        sys.exit("bad_input: no row %s" % args.row)
    cmd = runner_cmd(row, args)
    for n in range(1, row.repeat + 1):
        if subprocess.run(cmd).returncode != 0:
            print("bad_input: %s: boot %d of %d failed" % (row.name, n, row.repeat), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
