"""Bad boot input about memory: the memory options, slab orders, reserved
memory, initrd ranges and the early console's address in the tree.

QEMU's virt machine with the runner's defaults: 2 GB of RAM at 1 GB, the
image loaded at 0x40200000.
"""
import re

from harness import Row


def fdt(*edits):
    """Runner arguments for fdtput edits of QEMU's tree."""
    args = []
    for e in edits:
        args += ["--fdtput", e]
    return args


def initrd(start_hi, start_lo, end_hi, end_lo):
    """An initrd range in "/chosen", as two cells each."""
    return fdt("-t x /chosen tovek,initrd-start %x %x" % (start_hi, start_lo),
               "-t x /chosen tovek,initrd-end %x %x" % (end_hi, end_lo))


RESERVED_MEMORY = ("-c /reserved-memory", "-t x /reserved-memory #address-cells 2",
                   "-t x /reserved-memory #size-cells 2", "-t x /reserved-memory ranges")

# All of RAM still there: the 2 GB bank less what the kernel keeps.
WHOLE_RAM = r"^Memory: \d+K/2097152K available "
NO_NORMAL_ZONE = r"^  Normal   empty$"
DEFAULT_ORDERS = r"^SLUB: HWalign=\d+, Order=0-3, "

ROWS = [
    # Too little memory for the memory map of the only section, which
    # holds the kernel: a readable panic, not a fault in memmap_init_zone.
    *(Row("mem-%s-too-small" % v.lower(), append="mem=" + v, end="panic", timeout=20,
          expect=[r"^sparse_init_nid: node\[0\] memory map backing failed\. Some memory will not be available\.",
                  r"^Kernel panic - not syncing: sparse_init_nid: node\[0\] section 1 "
                  r"\[mem 0x0000000040000000-0x000000007fffffff\] holds memory in use but has no memory map: "
                  r"too little memory to run$"])
      for v in ("512K", "1M")),

    # A malformed limit is one message and no limit, not "Memory limited
    # to 0MB" and memory cut down to the image.
    *(Row("mem-malformed-%s" % name, append="mem=" + v, suites="memblock", timeout=20, end="boot",
          expect=[r"^mem=%s: malformed, ignored$" % re.escape(v), WHOLE_RAM,
                  r"\A(?![\s\S]*Memory limited to)"])
      for name, v in (("empty", ""), ("abc", "abc"), ("negative", "-1"), ("0x", "0x"),
                      ("below-a-page", "1000"))),

    # slub_min_order=: only a whole order, and never above slub_max_order.
    Row("slub-min-order-trailing-junk", append="slub_min_order=7junk", suites="slub_cache",
        timeout=20, end="boot",
        expect=[r"^SLUB: slub_min_order=7junk refused: not a number$", DEFAULT_ORDERS]),
    Row("slub-min-order-beyond-int", append="slub_min_order=4294967297", suites="slub_cache",
        timeout=20, end="boot",
        expect=[r"^SLUB: slub_min_order=4294967297 refused: the largest order is 13$", DEFAULT_ORDERS]),
    Row("slub-min-order-above-max", append="slub_min_order=5", suites="slub_cache",
        timeout=20, end="boot",
        expect=[r"^SLUB: slub_min_order=5 raises slub_max_order to 5$",
                r"^SLUB: HWalign=\d+, Order=5-5, "]),
    Row("slub-max-order-below-min", append="slub_min_order=5 slub_max_order=2",
        suites="slub_cache", timeout=20, end="boot",
        expect=[r"^SLUB: slub_max_order=2 lowers slub_min_order to 2$",
                r"^SLUB: HWalign=\d+, Order=2-2, "]),

    # A no-map region over the whole kernel image would take its linear map
    # away (a fault in vmemmap_populate_basepages).
    Row("reserved-nomap-over-image", suites="memblock", timeout=20, end="boot",
        args=fdt(*RESERVED_MEMORY, "-c /reserved-memory/over-image@40200000",
                 "-t x /reserved-memory/over-image@40200000 reg 0 40200000 0 1400000",
                 "-t x /reserved-memory/over-image@40200000 no-map"),
        expect=[r"^OF: fdt: Reserved memory: no-map region of node 'over-image@40200000' overlaps "
                r"memory in use, refused: base 0x0000000040200000, size 20 MiB$", WHOLE_RAM]),

    # initrd ranges: used only inside memory and clear of the image;
    # otherwise dropped with a warning, and no memory is made up for them.
    Row("initrd-end-wraps", suites="memblock", timeout=20, end="boot",
        args=initrd(0, 0x48000000, 0xffffffff, 0xffffffff),
        expect=[r"^initrd not fully accessible via the linear mapping -- please check your bootloader \.\.\.$",
                WHOLE_RAM]),
    Row("initrd-beyond-memory", suites="memblock", timeout=20, end="boot",
        args=initrd(1, 0, 1, 0x100000),
        expect=[r"^initrd \[mem 0x0000000100000000-0x00000001000fffff\] not fully in memory -- "
                r"please check your bootloader \.\.\.$", NO_NORMAL_ZONE, WHOLE_RAM]),
    Row("initrd-straddles-end-of-ram", suites="memblock", timeout=20, end="boot",
        args=initrd(0, 0xbfff0000, 0, 0xc0010000),
        expect=[r"^initrd \[mem 0x00000000bfff0000-0x00000000c000ffff\] not fully in memory -- "
                r"please check your bootloader \.\.\.$", NO_NORMAL_ZONE, WHOLE_RAM]),
    Row("initrd-over-image", suites="memblock", timeout=20, end="boot",
        args=initrd(0, 0x40200000, 0, 0x40300000),
        expect=[r"^initrd \[mem 0x0000000040200000-0x00000000402fffff\] overlaps the kernel image -- "
                r"please check your bootloader \.\.\.$"]),

    # No row for the early console's address: the console "stdout-path"
    # names is the only one, so a refused address (three address cells
    # with a high cell set) or a UART that never drains leaves nothing on
    # the serial port to judge. The in-kernel suites fdt_address
    # (translation of wide addresses) and earlycon_pl011 (bounded waits)
    # test them instead.
]
