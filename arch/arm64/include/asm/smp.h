/*
 * SMP set-up steps the generic start-up code calls on the boot CPU.
 */
#pragma once

extern "C" {
/* Before the allocators: the boot CPU's ID registers and boot-time capabilities. */
void smp_prepare_boot_cpu(void);
/* Once the boot-time CPUs are up: the capabilities become final. */
void smp_cpus_done(unsigned int max_cpus);
}
