#!/usr/bin/env python3
"""Boot a Tovek image under QEMU's virt machine.

The runner dumps QEMU's own device tree for the chosen machine, writes the
command line and (when given) the initial RAM disk range into "/chosen", and
boots the image with that tree. With --test it judges the boot: the console
must end with "N passed, 0 failed" and QEMU must exit with status 0 (a
boot with "ktest.suites=none" runs no case: "0 passed, 0 failed" is its
result). With --halt the machine must stop after the expected lines: QEMU
exits, or the console stays quiet for a while once every --expect pattern
has shown. With --crash a console that stays quiet after the panic's end
line ends the run too: a panic that cannot restart the machine stops there.

With --uefi the image is started by the AAVMF firmware instead, as a UEFI
application from a FAT directory (QEMU's virtual FAT drive) that holds it and
the --uefi-file files; the firmware's shell runs a startup.nsh that starts
the image with the command line. The firmware then hands QEMU's tree to the
image through its configuration table.

The result line and every --expect pattern are matched against the console
text with the kernel's time stamps ("[    1.234567] ") removed from the line
starts, so a pattern anchored with ^ sees the message itself; --log keeps
the console text as it came.
"""
import argparse
import os
import shutil
import re
import subprocess
import sys
import tempfile

QEMU = "qemu-system-aarch64"
RAM_BASE = 0x40000000
IMAGE_ADDR = RAM_BASE + 0x200000  # where QEMU places an arm64 Image
INITRD_ADDR = 0x60000000
# With --raw-dtb: where the tree is loaded, clear of the image, the initrd
# and the copy QEMU still places (128 MB into RAM).
RAW_DTB_ADDR = 0x50000000
RESULT_RE = re.compile(r"^(\d+) passed, (\d+) failed(, (\d+) skipped)?\s*$", re.M)
# With --halt: this long without console output after every expected line
# counts as a machine that has stopped.
HALT_QUIET_SECONDS = 3
# The time stamp the kernel puts in front of each console line.
TIMESTAMP_RE = re.compile(r"^\[ *\d+\.\d{6}\] ", re.M)


def strip_timestamps(text):
    return TIMESTAMP_RE.sub("", text)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--kernel", required=True, help="raw boot image (Image)")
    p.add_argument("--cpu", default="max")
    p.add_argument("--smp", type=int, default=1)
    p.add_argument("--memory", default="2G")
    p.add_argument("--gic", default="3", choices=["2", "3"])
    p.add_argument("--virtualization", action="store_true", help="enter the kernel at EL2")
    p.add_argument("--machine-opt", action="append", default=[], help="extra -M option, e.g. dtb-randomness=off")
    p.add_argument("--initrd", help="initial RAM disk placed by QEMU's generic loader")
    p.add_argument("--append", default="", help="extra command-line words")
    p.add_argument("--shim", help="boot this raw binary first; it enters the image at --image-addr")
    p.add_argument("--image-addr", type=lambda v: int(v, 0), default=IMAGE_ADDR,
                   help="with --shim: where the image is loaded (default %#x)" % IMAGE_ADDR)
    p.add_argument("--raw-dtb", action="store_true",
                   help="hand the image the edited tree as it is: QEMU writes its own /psci "
                        "node into the copy it hands over itself, so a tree without (usable) "
                        "PSCI needs this")
    p.add_argument("--fdtput", action="append", default=[],
                   help="extra fdtput arguments for the device tree, e.g. '-t x /chosen kaslr-seed 1234'")
    p.add_argument("--expect-dt-addresses", action="store_true",
                   help="tell the in-kernel tests the PL011 base and the PCIe windows that "
                        "QEMU's tree gives (ktest.expect.pl011, .pci_windows, .pci_wN)")
    p.add_argument("--cmdline-length", type=int,
                   help="pad the command line with a last word to exactly this many characters")
    p.add_argument("--uefi", action="store_true",
                   help="boot through the AAVMF UEFI firmware (the image's EFI stub)")
    p.add_argument("--uefi-file", action="append", default=[],
                   help="with --uefi: a file put on the boot volume under its own name")
    p.add_argument("--uefi-initrd", action="append", default=[],
                   help="with --uefi: put this file on the boot volume and name it with "
                        "initrd= (repeatable: the files load back to back)")
    p.add_argument("--rng", action="store_true", help="add a virtio-rng device")
    p.add_argument("--timeout", type=int, default=120, help="seconds before the boot is killed")
    p.add_argument("--log", help="write the console output here")
    p.add_argument("--test", action="store_true", help="judge the boot by its result line and exit status")
    p.add_argument("--crash", action="store_true",
                   help="the boot must end in a kernel panic (and show every --expect pattern)")
    p.add_argument("--halt", action="store_true",
                   help="the machine must stop (QEMU exits, or the console goes quiet) "
                        "after every --expect pattern has shown, without a panic")
    p.add_argument("--expect", action="append", default=[],
                   help="regular expression the console must show (time stamps removed from line starts)")
    p.add_argument("--gdb", action="store_true", help="wait for gdb on tcp::1234 before the first instruction")
    p.add_argument("--quiet", action="store_true", help="do not echo the console")
    return p.parse_args()


def machine(args, extra=()):
    opts = ["virt", "gic-version=" + args.gic]
    if args.virtualization:
        opts.append("virtualization=on")
    opts += args.machine_opt
    opts += list(extra)
    return ",".join(opts)


def base_cmd(args, extra_machine=()):
    return [QEMU, "-M", machine(args, extra_machine), "-cpu", args.cpu, "-smp", str(args.smp),
            "-m", args.memory, "-nographic", "-no-reboot", "-nic", "none"]


def fdtput(dtb, *words):
    subprocess.run(["fdtput", dtb] + list(words), check=True)


def dt_cells(dtb, node, prop):
    """A property as a list of 32-bit cells, [] when empty, None when absent."""
    r = subprocess.run(["fdtget", "-t", "x", dtb, node, prop], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return [int(w, 16) for w in r.stdout.split()]


def dt_string(dtb, node, prop):
    r = subprocess.run(["fdtget", "-t", "s", dtb, node, prop], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def dt_count(dtb, node, prop, default):
    cells = dt_cells(dtb, node, prop)
    return cells[0] if cells else default


def cells_value(cells):
    v = 0
    for c in cells:
        v = (v << 32) | c
    return v


def dt_parent(path):
    return "/" if path.count("/") == 1 else path.rsplit("/", 1)[0]


def dt_to_cpu(dtb, bus, addr):
    """An address in the child address space of node `bus` as a CPU address,
    through the "ranges" of every plain bus up to the root; None when it does
    not translate."""
    while bus != "/":
        ranges = dt_cells(dtb, bus, "ranges")
        if ranges is None:
            return None
        parent = dt_parent(bus)
        na = dt_count(dtb, bus, "#address-cells", 2)
        ns = dt_count(dtb, bus, "#size-cells", 1)
        pna = dt_count(dtb, parent, "#address-cells", 2)
        one = na + pna + ns
        if ranges:
            for i in range(0, len(ranges) - one + 1, one):
                child = cells_value(ranges[i:i + na])
                size = cells_value(ranges[i + na + pna:i + one])
                if child <= addr < child + size:
                    addr = cells_value(ranges[i + na:i + na + pna]) + addr - child
                    break
            else:
                return None
        bus = parent
    return addr


def dt_address_words(dtb):
    """ktest.expect words for the PL011's base and the PCIe host's windows,
    read from QEMU's tree independently of the kernel."""
    nodes = subprocess.run(["fdtget", "-l", dtb, "/"], capture_output=True, text=True,
                           check=True).stdout.split()
    uart = pci = None
    for name in nodes:
        path = "/" + name
        if uart is None and "arm,pl011" in (dt_string(dtb, path, "compatible") or "").split():
            uart = path
        if pci is None and dt_string(dtb, path, "device_type") == "pci":
            pci = path
    if uart is None or pci is None:
        sys.exit("run-qemu: QEMU's tree has no PL011 or no PCI host bridge")
    words = []
    root_na = dt_count(dtb, "/", "#address-cells", 2)
    reg = dt_cells(dtb, uart, "reg")
    words.append("ktest.expect.pl011=%#x" % dt_to_cpu(dtb, "/", cells_value(reg[:root_na])))

    na = dt_count(dtb, pci, "#address-cells", 3)
    ns = dt_count(dtb, pci, "#size-cells", 2)
    pna = dt_count(dtb, dt_parent(pci), "#address-cells", 2)
    ranges = dt_cells(dtb, pci, "ranges") or []
    one = na + pna + ns
    windows = []
    for i in range(0, len(ranges) - one + 1, one):
        hi = ranges[i]
        space = (hi >> 24) & 3
        flags = 0x100 if space == 1 else 0x200 if space in (2, 3) else 0
        if hi & 0x40000000:
            flags |= 0x2000  # prefetchable
        pci_addr = cells_value(ranges[i + 1:i + na])
        cpu = dt_to_cpu(dtb, dt_parent(pci), cells_value(ranges[i + na:i + na + pna]))
        size = cells_value(ranges[i + na + pna:i + one])
        last = windows[-1] if windows else None
        # Entries that continue the previous window in both spaces are one window.
        if (last and cpu is not None and last[2] is not None and last[0] == flags
                and last[1] + last[3] == pci_addr and last[2] + last[3] == cpu):
            last[3] += size
        else:
            windows.append([flags, pci_addr, cpu, size])
    words.append("ktest.expect.pci_windows=%d" % len(windows))
    for n, (flags, pci_addr, cpu, size) in enumerate(windows):
        cpu = (1 << 64) - 1 if cpu is None else cpu
        words.append("ktest.expect.pci_w%d=%#x,%#x,%#x,%#x" % (n, flags, pci_addr, cpu, size))
    return " ".join(words)


def make_dtb(args, workdir):
    dtb = os.path.join(workdir, "virt.dtb")
    subprocess.run(base_cmd(args, ["dumpdtb=" + dtb]), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    words = ["panic=-1", args.append]
    if args.test and args.initrd:
        # Tell the in-kernel tests where the archive should have arrived.
        words.append("ktest.expect.initrd_start=%#x ktest.expect.initrd_size=%d"
                     % (INITRD_ADDR, os.path.getsize(args.initrd)))
    if args.expect_dt_addresses:
        words.append(dt_address_words(dtb))
    cmdline = " ".join(w for w in words if w)
    if args.cmdline_length:
        pad = args.cmdline_length - len(cmdline) - len(" ktest.pad=")
        if pad < 1:
            sys.exit("run-qemu: the command line is already longer than %d" % args.cmdline_length)
        cmdline += " ktest.pad=" + "x" * pad
    fdtput(dtb, "-t", "s", "/chosen", "bootargs", cmdline)
    for extra in args.fdtput:
        fdtput(dtb, *extra.split())
    if args.initrd:
        end = INITRD_ADDR + os.path.getsize(args.initrd)
        for name, value in (("tovek,initrd-start", INITRD_ADDR), ("tovek,initrd-end", end)):
            fdtput(dtb, "-t", "x", "/chosen", name, "%x" % (value >> 32), "%x" % (value & 0xffffffff))
    return dtb


AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
# The name the shell starts; not the removable-media boot file, which the
# firmware would start by itself without a command line.
UEFI_IMAGE_NAME = "tovek.efi"
# The firmware reaches its shell in seconds; now and then it stalls for
# good before that, while it is still finding its devices (our image is
# not loaded yet). Such a start is abandoned and made once more.
UEFI_SHELL_SECONDS = 40
UEFI_SHELL_BANNER = b"UEFI Interactive Shell"


def uefi_qemu_cmd(args, workdir):
    """Firmware in pflash, a writable copy of its variables, and a FAT
    directory with the image, the extra files and the shell script."""
    if not os.path.exists(AAVMF_CODE):
        sys.exit("run-qemu: %s is missing (Debian package qemu-efi-aarch64)" % AAVMF_CODE)
    vars_fd = os.path.join(workdir, "AAVMF_VARS.fd")
    shutil.copyfile(AAVMF_VARS, vars_fd)
    fat = os.path.join(workdir, "fat")
    os.mkdir(fat)
    shutil.copyfile(args.kernel, os.path.join(fat, UEFI_IMAGE_NAME))
    words = ["panic=-1", args.append]
    for f in args.uefi_file + args.uefi_initrd:
        shutil.copyfile(f, os.path.join(fat, os.path.basename(f)))
    words += ["initrd=" + os.path.basename(f) for f in args.uefi_initrd]
    if args.test and args.uefi_initrd:
        # Where the stub puts them is its choice; their total size is not.
        words.append("ktest.expect.initrd_size=%d" % sum(os.path.getsize(f) for f in args.uefi_initrd))
    cmdline = " ".join(w for w in words if w)
    with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
        f.write("fs0:\r\n\\%s %s\r\n" % (UEFI_IMAGE_NAME, cmdline))
    # Without ACPI tables the firmware hands over QEMU's device tree.
    cmd = base_cmd(args, ["acpi=off"]) + [
        "-drive", "if=pflash,format=raw,readonly=on,file=" + AAVMF_CODE,
        "-drive", "if=pflash,format=raw,file=" + vars_fd,
        "-drive", "if=virtio,format=raw,readonly=on,file=fat:" + fat]
    if args.rng:
        cmd += ["-device", "virtio-rng-pci"]
    if args.test:
        cmd += ["-semihosting-config", "enable=on,target=native"]
    return cmd


def raw_dtb_entry(workdir):
    """Six instructions that enter the image at IMAGE_ADDR with x0 =
    RAW_DTB_ADDR and x1-x3 zero, as a boot loader would."""
    def movz_x_lsl16(rd, value):
        assert value & 0xffff == 0 and value >> 32 == 0
        return 0xD2A00000 | (value >> 16) << 5 | rd
    words = [movz_x_lsl16(0, RAW_DTB_ADDR)]
    words += [0xAA1F03E0 | rd for rd in (1, 2, 3)]  # mov xN, xzr
    words += [movz_x_lsl16(4, IMAGE_ADDR), 0xD61F0080]  # br x4
    path = os.path.join(workdir, "raw-dtb-entry.bin")
    with open(path, "wb") as f:
        f.write(b"".join(w.to_bytes(4, "little") for w in words))
    return path


def qemu_cmd(args, dtb):
    if args.raw_dtb:
        if args.shim:
            sys.exit("run-qemu: --raw-dtb brings its own entry: no --shim with it")
        return base_cmd(args) + [
            "-kernel", raw_dtb_entry(os.path.dirname(dtb)),
            "-device", "loader,file=%s,addr=%#x,force-raw=on" % (args.kernel, IMAGE_ADDR),
            "-device", "loader,file=%s,addr=%#x,force-raw=on" % (dtb, RAW_DTB_ADDR)] + \
            (["-semihosting-config", "enable=on,target=native"] if args.test else [])
    cmd = base_cmd(args) + ["-dtb", dtb]
    if args.shim:
        cmd += ["-kernel", args.shim,
                "-device", "loader,file=%s,addr=%#x,force-raw=on" % (args.kernel, args.image_addr)]
    else:
        cmd += ["-kernel", args.kernel]
    if args.initrd:
        cmd += ["-device", "loader,file=%s,addr=%#x,force-raw=on" % (args.initrd, INITRD_ADDR)]
    if args.rng:
        cmd += ["-device", "virtio-rng-pci"]
    if args.test:
        cmd += ["-semihosting-config", "enable=on,target=native"]
    if args.gdb:
        cmd += ["-s", "-S"]
    return cmd


def all_expected(args, chunks):
    text = strip_timestamps(b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n"))
    return all(re.search(pattern, text, re.M) for pattern in args.expect)


def run(args, cmd, timeout, shell_seconds=None):
    """Console text, exit status, whether it timed out, and whether the
    firmware stalled before its shell (only with shell_seconds). With
    --halt a console quiet after every expected line ends the run."""
    out = []
    # Under the firmware a key press ends the shell's count-down at once.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.PIPE if args.uefi else
                            subprocess.DEVNULL if args.test else None)
    prompt_seen = False
    timed_out = False
    stalled = False
    try:
        import selectors
        import time
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        start = time.monotonic()
        deadline = start + timeout
        last_output = start
        shell_seen = False
        while True:
            now = time.monotonic()
            if (args.halt and now - last_output >= HALT_QUIET_SECONDS
                    and all_expected(args, out)):
                break
            # A panic before the machine can restart (before "panic=" is
            # read, or without PSCI) waits for ever: its end line and a
            # quiet console end the run.
            if (args.crash and now - last_output >= HALT_QUIET_SECONDS
                    and b"---[ end Kernel panic - not syncing: " in b"".join(out)):
                break
            if shell_seconds and not shell_seen and now - start > shell_seconds:
                stalled = True
                break
            left = deadline - now
            if left <= 0:
                timed_out = True
                break
            if not sel.select(timeout=min(left, 1.0)):
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            out.append(chunk)
            last_output = time.monotonic()
            if shell_seconds and not shell_seen and UEFI_SHELL_BANNER in b"".join(out[-2:]):
                shell_seen = True
            if args.uefi and not prompt_seen and b"any other key" in b"".join(out[-2:]):
                prompt_seen = True
                proc.stdin.write(b"\r")
                proc.stdin.flush()
            if not args.quiet:
                sys.stdout.buffer.write(chunk)
                sys.stdout.flush()
    finally:
        if proc.poll() is None:
            proc.kill()
        status = proc.wait()
    text = b"".join(out).decode("utf-8", "replace").replace("\r\n", "\n")
    return text, status, timed_out, stalled


def report_failure(text, tail_lines=40):
    """A quiet boot that failed shows why: each failed case with the notes
    it printed, then the console's last lines."""
    lines = text.splitlines()
    notes = []
    for line in lines:
        if line.startswith("    #"):
            notes.append(line)
        elif line.startswith("ok "):
            notes = []
        elif line.startswith("not ok "):
            for note in notes[-20:]:
                print("run-qemu: " + note, file=sys.stderr)
            print("run-qemu: " + line, file=sys.stderr)
            notes = []
    print("run-qemu: the console's last lines:", file=sys.stderr)
    for line in lines[-tail_lines:]:
        print("  | " + line, file=sys.stderr)


def boot_once(args, timeout, shell_seconds=None):
    with tempfile.TemporaryDirectory(prefix="tovek-qemu-") as workdir:
        if args.uefi:
            cmd = uefi_qemu_cmd(args, workdir)
        else:
            cmd = qemu_cmd(args, make_dtb(args, workdir))
        return run(args, cmd, timeout, shell_seconds)


def main():
    args = parse_args()
    if args.uefi:
        import time
        start = time.monotonic()
        text, status, timed_out, stalled = boot_once(args, args.timeout, UEFI_SHELL_SECONDS)
        if stalled:
            print("run-qemu: the firmware stalled before its shell; starting it once more",
                  file=sys.stderr)
            left = max(1, int(args.timeout - (time.monotonic() - start)))
            text, status, timed_out, _ = boot_once(args, left)
    else:
        text, status, timed_out, _ = boot_once(args, args.timeout)
    if args.log:
        with open(args.log, "w") as f:
            f.write(text)

    # Judge the messages, not their time stamps.
    text = strip_timestamps(text)
    problems = []
    if timed_out:
        problems.append("timed out after %d s" % args.timeout)
    for pattern in args.expect:
        if not re.search(pattern, text, re.M):
            problems.append("console never showed /%s/" % pattern)
    if args.crash:
        # A panic's end line repeats its text; it is not a second panic.
        panics = len(re.findall(r"(?<!end )Kernel panic - not syncing: ", text))
        if panics == 0:
            problems.append("the boot did not end in a kernel panic")
        elif panics > 1:
            problems.append("the kernel panicked %d times" % panics)
    if args.halt:
        if re.search(r"Kernel panic - not syncing: ", text):
            problems.append("the kernel panicked instead of stopping")
        if not timed_out and status not in (0, -9):
            problems.append("QEMU exit status %d" % status)
    if args.test:
        no_cases = re.search(r"(^|\s)ktest\.suites=none(\s|$)", args.append)
        results = RESULT_RE.findall(text)
        if not results:
            problems.append("no result line")
        elif int(results[-1][1]) != 0 or (int(results[-1][0]) == 0 and not no_cases):
            problems.append("result line: %s passed, %s failed" % results[-1][:2])
        if status != 0:
            problems.append("QEMU exit status %d" % status)
    for p in problems:
        print("run-qemu: " + p, file=sys.stderr)
    if problems and args.quiet:
        report_failure(text)
    if args.test or args.crash or args.halt or args.expect:
        return 1 if problems else 0
    return status


if __name__ == "__main__":
    sys.exit(main())
