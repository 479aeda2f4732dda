"""A row of the bad-input boot test: one boot of the test image with a
changed command line or device tree, what its console must show, and how
it must end. The row files beside this one hold the tables (ROWS)."""
from dataclasses import dataclass, field

# "boot": start-up runs to its end (init memory freed, the machine powered
# off) and the suites pass; "panic": exactly one readable panic; "halt":
# the expected lines, then the machine stops without a panic.
ENDS = ("boot", "panic", "halt")


@dataclass
class Row:
    name: str
    append: str = ""
    args: list = field(default_factory=list)
    expect: list = field(default_factory=list)
    end: str = "boot"
    suites: str = "none"
    timeout: int = 30
    repeat: int = 1

    def __post_init__(self):
        if self.end not in ENDS:
            raise ValueError("row %s: end must be one of %s" % (self.name, ", ".join(ENDS)))
        if not self.name or any(c.isspace() or c == ";" for c in self.name):
            raise ValueError("row %r: a name is one word" % self.name)
        if self.timeout < 1 or self.repeat < 1:
            raise ValueError("row %s: timeout and repeat must be positive" % self.name)
