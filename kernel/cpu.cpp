/*
 * The CPU state masks and the table that single-CPU masks are read from.
 */
#include <tovek/cpumask.h>

/* PENDING: setup_nr_cpu_ids at SMP bring-up narrows this to the highest possible CPU + 1. */
unsigned int nr_cpu_ids = NR_CPUS;

/*
 * Only the boot CPU (0) runs, so it is the one possible, present, online
 * and active CPU.
 * PENDING: the hot-plug code and SMP bring-up maintain these.
 */
struct cpumask __cpu_possible_mask = { { 1UL } };
struct cpumask __cpu_online_mask = { { 1UL } };
struct cpumask __cpu_present_mask = { { 1UL } };
struct cpumask __cpu_active_mask = { { 1UL } };

#define CPU_BIT_ROW(n) { 1UL << (n) }
#define CPU_BIT_ROWS_8(n)                                                               \
	CPU_BIT_ROW(n), CPU_BIT_ROW((n) + 1), CPU_BIT_ROW((n) + 2), CPU_BIT_ROW((n) + 3), \
	CPU_BIT_ROW((n) + 4), CPU_BIT_ROW((n) + 5), CPU_BIT_ROW((n) + 6), CPU_BIT_ROW((n) + 7)

const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{},
	CPU_BIT_ROWS_8(0), CPU_BIT_ROWS_8(8), CPU_BIT_ROWS_8(16), CPU_BIT_ROWS_8(24),
	CPU_BIT_ROWS_8(32), CPU_BIT_ROWS_8(40), CPU_BIT_ROWS_8(48), CPU_BIT_ROWS_8(56),
};
