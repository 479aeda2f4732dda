"""Start-up and firmware input: options read before the console, device
trees whose CPUs or firmware the machine lacks."""
from harness import Row

ROWS = [
]
