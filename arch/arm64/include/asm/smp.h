/*
 * SMP set-up steps the generic start-up code calls on the boot CPU.
 */
#pragma once

#include <tovek/types.h>

struct cpumask;
struct pt_regs;
struct task_struct;

/* The inter-processor interrupts, numbered from the first SGI the controller hands over. */
enum ipi_msg_type {
	IPI_RESCHEDULE,
	IPI_CALL_FUNC,
	IPI_CPU_STOP,
	IPI_CPU_CRASH_STOP,
	IPI_TIMER,
	IPI_IRQ_WORK,
	IPI_WAKEUP,
	NR_IPI
};

/* Masks D, A, I and F, and with priority masking the priority mask too. */
void local_mask_all(void);
/* Waits for ever, touching nothing: the CPU's last state. */
__attribute__((noreturn)) void cpu_park_loop(void);

extern "C" {
/* The controller hands over nr_ipi interrupt numbers from ipi_base, one per message. */
void set_smp_ipi_range(int ipi_base, int nr_ipi);
/* Sends one message to every CPU of the mask through the controller; nothing before set_smp_ipi_range. */
void smp_cross_call(const struct cpumask *target, unsigned int ipinr);
/* The sender once IPIs are handled; NULL while no CPU would act on one. */
extern void (*__smp_cross_call)(const struct cpumask *target, unsigned int ipinr);
/*
 * For a controller that sends IPIs its own way instead of handing over
 * interrupt numbers: it installs its sender here and delivers each
 * message it receives through handle_IPI.
 */
void set_smp_cross_call(void (*fn)(const struct cpumask *target, unsigned int ipinr));
/* Always -EINVAL: the profiling timer cannot be rescaled on this architecture. */
int setup_profiling_timer(unsigned int multiplier);
/* Runs message ipinr as an interrupt taken with the register frame regs. */
void handle_IPI(int ipinr, struct pt_regs *regs);
/* Asks the CPU to look at its need-resched flag. */
void arch_smp_send_reschedule(int cpu);
/* Runs the action of message ipinr on this CPU; unknown numbers are reported. */
void do_handle_IPI(int ipinr);
/* How often message ipinr reached the CPU. */
unsigned int ipi_count_cpu(unsigned int cpu, unsigned int ipinr);
/* Every IPI the CPU took, all types together. */
u64 smp_irq_stat_cpu(unsigned int cpu);

/* This CPU's IPI interrupts on or off (a CPU coming online or going down). */
void ipi_setup(void);
void ipi_teardown(void);

/* From setup_arch: the CPUs the firmware describes, and their operations. */
void smp_init_cpus(void);
/* Before the CPUs are brought up: each possible CPU prepared and made present. */
void smp_prepare_cpus(unsigned int max_cpus);
/* Hot-plug entry points. */
int __cpu_up(unsigned int cpu, struct task_struct *idle);
int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
__attribute__((noreturn)) void cpu_die(void);
__attribute__((noreturn)) void cpu_die_early(void);
bool cpus_are_stuck_in_kernel(void);
/* The idle loop of a CPU that went offline. */
__attribute__((noreturn)) void arch_cpu_idle_dead(void);

/* The IPI_CPU_STOP action: this CPU goes offline and parks for good. */
__attribute__((noreturn)) void local_cpu_stop(void);
/* The IPI_CPU_CRASH_STOP action, with the interrupted registers. */
__attribute__((noreturn)) void ipi_cpu_crash_stop(unsigned int cpu, struct pt_regs *regs);

/* Before the allocators: the boot CPU's ID registers and boot-time capabilities. */
void smp_prepare_boot_cpu(void);
/* Once the boot-time CPUs are up: the capabilities become final. */
void smp_cpus_done(unsigned int max_cpus);
}
