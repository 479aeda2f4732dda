"""Start-up and firmware input: options read before the console, device
trees whose CPUs or firmware the machine lacks."""
from harness import Row


def absent_cpus(count):
    """Tree edits adding `count` PSCI CPUs after CPU 0 that the machine
    does not have: CPU_ON fails for each at once."""
    nodes = ["/cpus/cpu@%x" % n for n in range(1, count + 1)]
    args = ["--fdtput", "-c " + " ".join(nodes)]
    for n, node in enumerate(nodes, 1):
        args += ["--fdtput", "-t s %s device_type cpu" % node,
                 "--fdtput", "-t x %s reg %x" % (node, n),
                 "--fdtput", "-t s %s enable-method psci" % node]
    return args


# QEMU writes its own /psci node into any tree it hands over: trees
# without usable firmware go in raw.
def no_psci(edit):
    return ["--raw-dtb", "--fdtput", edit]


NO_POWER_OFF = r"^Start-up ends here: .*Powering off\.\nPower off not available -- System halted$"

ROWS = [
    # The boot task resumes from its first schedule() only when CPU 0
    # first has nothing else to run; with every bring-up failing at once
    # that can be after init memory is freed.
    Row("absent-cpus-63", args=absent_cpus(63), repeat=20),

    # "irqaffinity=" is read before the linear map exists. The boot CPU
    # is always added; an empty list is a list; one that does not parse
    # is refused whole and every CPU stays.
    Row("irqaffinity-list", append="irqaffinity=2-3 ktest.expect.irq_default_affinity=0,2-3",
        args=["--smp", "4"], suites="irq_desc"),
    Row("irqaffinity-boot-cpu-only", append="irqaffinity=0 ktest.expect.irq_default_affinity=0",
        args=["--smp", "2"], suites="irq_desc"),
    Row("irqaffinity-without-boot-cpu", append="irqaffinity=1 ktest.expect.irq_default_affinity=0-1",
        args=["--smp", "2"], suites="irq_desc"),
    Row("irqaffinity-empty", append="irqaffinity= ktest.expect.irq_default_affinity=0",
        args=["--smp", "2"], suites="irq_desc"),
    Row("irqaffinity-malformed", append="irqaffinity=1-x ktest.expect.irq_default_affinity=0-3",
        args=["--smp", "4"], expect=[r"^irqaffinity=1-x: not a valid CPU list, ignored$"], suites="irq_desc"),
    Row("irqaffinity-beyond-nr-cpus", append="irqaffinity=0,99999 ktest.expect.irq_default_affinity=0-1",
        args=["--smp", "2"], expect=[r"^irqaffinity=0,99999: not a valid CPU list, ignored$"],
        suites="irq_desc"),

    # Without usable firmware the machine cannot power itself off: it
    # says so and halts.
    Row("psci-node-missing", args=no_psci("-r /psci"), end="halt", expect=[NO_POWER_OFF]),
    Row("psci-method-unknown", args=no_psci("-t s /psci method smd"), end="halt",
        expect=[r'^psci: invalid "method" property: smd$', NO_POWER_OFF]),
    Row("psci-method-missing", args=no_psci("-d /psci method"), end="halt",
        expect=[r'^psci: missing "method" property$', NO_POWER_OFF]),

    # A tenth of a second a message (some 200 before start-up ends, debug
    # ones included): the counter bounds the wait before the tick runs,
    # where a line took some 6 s.
    Row("boot-delay-100", append="boot_delay=100", suites="boot_delay", timeout=60),
]
