/*
 * start_kernel: brings every global service up in one fixed order on the
 * boot CPU, enables interrupts at one fixed point, and ends in rest_init.
 * Each step may rely on everything before it and on nothing after it.
 */
#include <asm/extable.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/kaslr.h>
#include <asm/setup.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <generated/compile.h>
#include <tovek/cmdline.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/memblock.h>
#include <tovek/mm_types.h>
#include <tovek/of_fdt.h>
#include <tovek/panic.h>
#include <tovek/sched.h>
#include <tovek/string.h>

extern "C" {
extern const char tovek_banner[];

char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char *saved_command_line;
static char *initcall_command_line;
static char *static_command_line;

enum system_states system_state;
bool early_boot_irqs_disabled;
void (*late_time_init)(void);
extern unsigned long __stack_chk_guard;
}

/* Three copies: kept, rewritten per initcall level, and parsed in place. */
static void __init setup_command_line(char *command_line)
{
	size_t len = strnlen(boot_command_line, COMMAND_LINE_SIZE);

	// Checked before anything reads the line as a string.
	if (len == COMMAND_LINE_SIZE)
		panic("detected buffer overflow in strlen");
	len++;
	size_t xlen = strlen(command_line) + 1;
	saved_command_line = static_cast<char *>(memblock_alloc(len, 64));
	initcall_command_line = static_cast<char *>(memblock_alloc(len, 64));
	static_command_line = static_cast<char *>(memblock_alloc(xlen, 64));
	memcpy(saved_command_line, boot_command_line, len);
	memcpy(static_command_line, command_line, xlen);
}

/* One word of the command line; a word without "=" has no value. */
static void __init apply_panic_option(char *word)
{
	char *value = strchr(word, '=');
	int timeout;

	if (value)
		*value++ = '\0';
	if (!strcmp(word, "oops")) {
		if (oops_setup(value))
			pr_warn("Malformed early option '%s'\n", word);
	} else if (!strcmp(word, "panic_on_taint")) {
		if (panic_on_taint_setup(value))
			pr_warn("Malformed early option '%s'\n", word);
	} else if (!strcmp(word, "panic")) {
		// A value that is not a whole int leaves the timeout as it was.
		if (value && !kstrtoint(value, 0, &timeout))
			panic_timeout = timeout;
	}
}

/*
 * PENDING: kernel parameter parsing (registered parameters, early options,
 * quoted values, arguments and environment of the first program). Until
 * then only the panic options are read, word by word in order, so that a
 * failed boot ends as asked.
 */
static void __init parse_panic_options(const char *line)
{
	char word[64];
	size_t len;

	for (const char *w; (w = cmdline_next_word(&line, &len));) {
		// Too long for any of these options: cutting it could change its meaning.
		if (len < sizeof(word)) {
			memcpy(word, w, len);
			word[len] = '\0';
			apply_panic_option(word);
		}
	}
}

/*
 * PENDING: initcalls by level with their parameter passes, initcall_debug
 * and the blacklist.
 */
static void __init do_initcalls(void)
{
	for (initcall_t *fn = __initcall_start; fn < __initcall_end; fn++)
		(*fn)();
}

/*
 * PENDING: kernel_init as the first kernel thread (waiting for kthreadd,
 * SMP bring-up, driver core, freeing init memory and executing the first
 * program). Until processes exist, start-up ends here.
 */
static __noreturn int kernel_init(void *unused)
{
	do_initcalls();
	pr_notice("Start-up ends here: there are no processes yet. Powering off.\n");
	machine_power_off();
}

static __noreturn void __init rest_init(void)
{
	// PENDING: rcu_scheduler_starting, the kernel_init and kthreadd threads,
	// numa_default_policy, kthreadd_done, schedule_preempt_disabled and
	// cpu_startup_entry (scheduler and kernel threads).
	system_state = SYSTEM_SCHEDULING;
	kernel_init(nullptr);
}

extern "C" void __init start_kernel(void)
{
	char *command_line;

	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();
	// PENDING: cgroup_init_early (control groups).

	local_irq_disable();
	early_boot_irqs_disabled = true;

	// PENDING: boot_cpu_init (CPU masks).
	printk(KERN_NOTICE "%s", tovek_banner);
	setup_arch(&command_line);
	memset(init_mm.cpu_bitmap, 0, sizeof(init_mm.cpu_bitmap));
	setup_command_line(command_line);
	// PENDING: setup_nr_cpu_ids, setup_per_cpu_areas, smp_prepare_boot_cpu,
	// boot_cpu_hotplug_init, build_all_zonelists and page_alloc_init.

	pr_notice("Kernel command line: %s\n", boot_command_line);
	pr_notice("Specific versions of hardware are certified with Tovek: see "
		  "Documentation/certified-hardware.md for the list.\n");

	// PENDING: jump_label_init, parse_early_param, and the main parameter
	// pass (parse_args with unknown_bootoption, "--" init arguments).
	parse_panic_options(static_command_line);

	// PENDING: setup_log_buf and vfs_caches_init_early.
	sort_main_extable();
	trap_init();
	// PENDING: init_mem_debugging_and_hardening, mem_init, kmem_cache_init,
	// vmalloc_init, ioremap_huge_init, pgd_cache_init, ftrace_init,
	// early_trace_init and sched_init.

	if (!irqs_disabled()) {
		pr_warn("Interrupts were enabled *very* early, fixing it\n");
		local_irq_disable();
	}

	// PENDING: radix_tree_init, housekeeping_init, workqueue_init_early,
	// rcu_init, trace_init, the initcall-debug tracepoints and early_irq_init.
	init_IRQ();
	// PENDING: tick_init, rcu_init_nohz, init_timers, srcu_init,
	// hrtimers_init, softirq_init, timekeeping_init, rand_initialize and
	// mixing the command line into the random pools.

	// PENDING: a random stack-protector guard (needs the random pools);
	// the fixed guard keeps the lowest byte zero so string copies stop at it.
	__stack_chk_guard = (__stack_chk_guard ^ TOVEK_VERSION_CODE) & ~0xffUL;
	current->stack_canary = __stack_chk_guard;

	// PENDING: time_init, sched_clock_init, perf_event_init, profile_init and
	// call_function_init. Interrupts stay masked (and early_boot_irqs_disabled
	// stays true) until an interrupt controller and its handlers exist.
	if (!irqs_disabled())
		pr_warn("Interrupts were enabled early\n");

	// PENDING: kmem_cache_init_late and console_init (the real consoles),
	// the deferred "Too many boot %s vars" panic, the initrd sanity check
	// against min_low_pfn, setup_per_cpu_pageset, numa_policy_init,
	// acpi_early_init, late_time_init, calibrate_delay and the rest of the
	// process, file-system and security set-up.
	rest_init();
}
