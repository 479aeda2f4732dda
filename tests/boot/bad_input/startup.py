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


ROWS = [
    # The boot task resumes from its first schedule() only when CPU 0
    # first has nothing else to run; with every bring-up failing at once
    # that can be after init memory is freed.
    Row("absent-cpus-63", args=absent_cpus(63), repeat=20),
]
