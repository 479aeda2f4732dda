/*
 * How each CPU is started, stopped and killed: one table of operations
 * per enable method, chosen per logical CPU from the firmware.
 */
#pragma once

#include <tovek/types.h>

struct cpu_operations {
	const char *name;
	int (*cpu_init)(unsigned int cpu);
	int (*cpu_prepare)(unsigned int cpu);
	int (*cpu_boot)(unsigned int cpu);
	void (*cpu_postboot)(void);
	bool (*cpu_can_disable)(unsigned int cpu);
	int (*cpu_disable)(unsigned int cpu);
	void (*cpu_die)(unsigned int cpu);
	int (*cpu_kill)(unsigned int cpu);
	int (*cpu_init_idle)(unsigned int cpu);
	int (*cpu_suspend)(unsigned long arg);
};

extern "C" {
extern const struct cpu_operations cpu_psci_ops;
extern const struct cpu_operations smp_spin_table_ops;

/* Reads the CPU's enable method: 0, -ENODEV without one, -EOPNOTSUPP for an unknown one. */
int init_cpu_ops(int cpu);
/* The CPU's operations, NULL when none were chosen. */
const struct cpu_operations *get_cpu_ops(int cpu);
/* Forgets the CPU's operations (tests restore an entry they replaced). */
void set_cpu_ops(int cpu, const struct cpu_operations *ops);

/* Spin table: each CPU's release address from the device tree. */
extern u64 cpu_release_addr[];

}
