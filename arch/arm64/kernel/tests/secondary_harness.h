/*
 * Secondary CPUs for tests, started through PSCI and stopped again.
 *
 * Tests that need code running on other CPUs at the same time (lockless
 * structures, locks) start one here on a function. The CPU runs it with
 * its own stack and task, interrupts masked: a CPU the kernel brought up
 * runs it in a kernel thread bound to it, "ktest/N"; one that is off is
 * started through PSCI on a task of the harness and turns itself off
 * again afterwards. Only the boot CPU calls these functions, one at a
 * time.
 */
#pragma once

/* How many secondary CPUs can be started (0 on a single-CPU machine). */
unsigned int ktest_secondary_cpus(void);

/*
 * Starts secondary CPU cpu (1..ktest_secondary_cpus()) on fn(arg) and
 * returns at once: 0, or -EINVAL for a CPU that does not exist or a null
 * fn, -EBUSY while the CPU still runs an earlier function, another
 * negative error number when the firmware refuses.
 */
int ktest_start_secondary(unsigned int cpu, void (*fn)(void *), void *arg);

/*
 * Waits up to timeout_ms for the function started on cpu to return and
 * the CPU to be off again. True then (the CPU may be started again);
 * false on a timeout (wait again later) or for a CPU that was not started.
 */
bool ktest_wait_secondary(unsigned int cpu, unsigned long timeout_ms);
