/*
 * Stack dumps and their header line: which CPU, which task, how tainted
 * the kernel is, which build and which machine. Also the memory summary
 * of crash reports.
 * PENDING(uaccess): the workqueue worker line (print_worker_info, with the
 * workqueue busy-state dump; it needs fault-tolerant kernel reads).
 */
#include <generated/compile.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <asm/irqflags.h>
#include <asm/stacktrace.h>

/* The version string up to its first blank ("#1"). */
static constexpr int version_word_len()
{
	int n = 0;
	while (UTS_VERSION[n] && UTS_VERSION[n] != ' ')
		n++;
	return n;
}

extern "C" {

char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	// PENDING(kexec): "Kdump: loaded " once a crash kernel can be loaded.
	printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, raw_smp_processor_id(),
	       current->pid, current->comm, "", print_tainted(), UTS_RELEASE, version_word_len(),
	       UTS_VERSION);
	if (dump_stack_arch_desc_str[0])
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
}

void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
}

void dump_stack(void)
{
	unsigned long flags;

	// Dumps of different CPUs must not interleave; a CPU whose dump faults
	// and dumps again takes the lock again instead of waiting for itself.
	printk_cpu_lock_irqsave(flags);
	dump_stack_print_info(KERN_DEFAULT);
	show_stack(nullptr, nullptr);
	printk_cpu_unlock_irqrestore(flags);
}

void show_mem(unsigned int filter, nodemask_t *nodemask)
{
	printk("Mem-Info:\n");
	// PENDING(oom): the free-area report (show_free_areas) and the RAM,
	// reserved and hwpoisoned page counts, with the OOM killer's report
	// that prints them.
}

}
