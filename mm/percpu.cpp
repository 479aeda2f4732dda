/*
 * Per-CPU offsets.
 * PENDING: the per-CPU allocator and setup_per_cpu_areas; until then every
 * CPU's offset is 0, so each CPU reaches the static copy.
 */
#include <tovek/percpu.h>

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
}
