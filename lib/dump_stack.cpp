/*
 * The header line of stack and register dumps: which CPU, which task, how
 * tainted the kernel is, and which build.
 * PENDING: dump_stack itself (with the printk CPU lock), the "Hardware
 * name" line (dump_stack_set_arch_desc) and the workqueue worker line.
 */
#include <generated/compile.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>

/* The version string up to its first blank ("#1"). */
static constexpr int version_word_len()
{
	int n = 0;
	while (UTS_VERSION[n] && UTS_VERSION[n] != ' ')
		n++;
	return n;
}

extern "C" {

void dump_stack_print_info(const char *log_lvl)
{
	// PENDING: "Kdump: loaded " once a crash kernel can be loaded.
	printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, raw_smp_processor_id(),
	       current->pid, current->comm, "", print_tainted(), UTS_RELEASE, version_word_len(),
	       UTS_VERSION);
}

void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
}

}
