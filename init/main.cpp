/*
 * start_kernel: brings every global service up in one fixed order on the
 * boot CPU, enables interrupts at one fixed point, and ends in rest_init.
 * Each step may rely on everything before it and on nothing after it.
 */
#include <asm/extable.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <tovek/rcutree.h>
#include <tovek/irqdesc.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cred.h>
#include <tovek/smp.h>
#include <asm/traps.h>
#include <generated/compile.h>
#include <tovek/async.h>
#include <tovek/bug.h>
#include <tovek/cmdline.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/jump_label.h>
#include <tovek/kstrtox.h>
#include <tovek/kthread.h>
#include <tovek/list.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/vmstat.h>
#include <tovek/xarray.h>
#include <tovek/mm_types.h>
#include <tovek/moduleparam.h>
#include <tovek/of_fdt.h>
#include <tovek/panic.h>
#include <tovek/pid.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/isolation.h>
#include <tovek/sched/task.h>
#include <tovek/completion.h>
#include <tovek/slab.h>
#include <tovek/softirq.h>
#include <tovek/string.h>
#include <tovek/hrtimer.h>
#include <tovek/sched_clock.h>
#include <tovek/tick.h>
#include <tovek/time.h>
#include <tovek/timer.h>
#include <tovek/timekeeping.h>
#include <tovek/percpu.h>
#include <tovek/vmalloc.h>
#include <tovek/workqueue.h>
#include "internal.h"

extern "C" {
extern const char tovek_banner[];

char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char *saved_command_line;
static char *initcall_command_line;
static char *static_command_line;

enum system_states system_state;
bool early_boot_irqs_disabled;
extern unsigned long __stack_chk_guard;
}

static unsigned int nr_builtin_params(void)
{
	return static_cast<unsigned int>(__stop___param - __start___param);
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
	// The boot allocator stops the kernel when these do not fit.
	saved_command_line = static_cast<char *>(
		memblock_alloc_try_nid(len, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	initcall_command_line = static_cast<char *>(
		memblock_alloc_try_nid(len, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	static_command_line = static_cast<char *>(
		memblock_alloc_try_nid(xlen, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	memcpy(saved_command_line, boot_command_line, len);
	memcpy(static_command_line, command_line, xlen);
}

/* ------------------------------------------ the first program's vectors */

extern "C" {
const char *argv_init[MAX_INIT_ARGS + 2] = { "init", nullptr };
const char *envp_init[MAX_INIT_ENVS + 2] = { "HOME=/", "TERM=tovek", nullptr };
const char *panic_later, *panic_param;
char *execute_command;
char *ramdisk_execute_command;
}

/*
 * Puts a word that next_arg split back together as name=value and
 * returns where its value starts now (NULL without a value). A quoted
 * value lost its opening quote, so it moves one character left over it.
 */
static char *__init repair_word(char *param, char *val)
{
	if (!val)
		return nullptr;
	size_t len = strlen(param);
	if (val == param + len + 1) {
		val[-1] = '=';
		return val;
	}
	if (val == param + len + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
		return val - 1;
	}
	// next_arg leaves the value at one of those two places.
	BUG();
}

/*
 * A name=value word as an environment string. name_len covers the name
 * and its "=": a later word of the same name replaces the earlier one,
 * whether or not either value was quoted.
 */
static void __init add_init_env(char *word, size_t name_len)
{
	for (unsigned int i = 0;; i++) {
		if (!envp_init[i] || !strncmp(word, envp_init[i], name_len)) {
			envp_init[i] = word;
			return;
		}
		if (i == MAX_INIT_ENVS) {
			// Reported once the console works; the word is not stored.
			panic_later = "env";
			panic_param = word;
			return;
		}
	}
}

static void __init add_init_arg(char *word)
{
	unsigned int i;

	for (i = 0; argv_init[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			panic_later = "init";
			panic_param = word;
			return;
		}
	}
	argv_init[i] = word;
}

/* ------------------------------------------------- the set-up table */

void __init early_options_apply(const struct obs_kernel_param *start,
				const struct obs_kernel_param *end, char *param, char *val)
{
	for (const struct obs_kernel_param *p = start; p < end; p++) {
		// A console named on the line may be an early console too.
		if ((p->early && parameq(param, p->str)) ||
		    (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
}

/*
 * Classic options on the repaired word "name" or "name=value". True when
 * the word is consumed: by a set-up function that says so, as obsolete,
 * or because an early option of that name took it already.
 */
bool __init obsolete_checksetup_in(const struct obs_kernel_param *start,
				   const struct obs_kernel_param *end, char *line)
{
	bool had_early_param = false;

	for (const struct obs_kernel_param *p = start; p < end; p++) {
		size_t n = strlen(p->str);

		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			// The early pass needed the whole name; an early and a
			// late option may share it, so the walk goes on.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

extern "C" {

int __init do_early_param(char *param, char *val, const char *doing, void *arg)
{
	early_options_apply(__setup_start, __setup_end, param, val);
	return 0;
}

void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void __init parse_early_param(void)
{
	static bool done __initdata;
	// A copy: the split writes terminators, and boot_command_line stays whole.
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;
	strscpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = true;
}

int __init repair_env_string(char *param, char *val, const char *doing, void *arg)
{
	repair_word(param, val);
	return 0;
}

/* Main pass: every word that is no built-in parameter. */
int __init unknown_bootoption(char *param, char *val, const char *doing, void *arg)
{
	// Measured before the repair joins the value on: only the name counts below.
	size_t name_len = strlen(param);
	char *value = repair_word(param, val);

	if (obsolete_checksetup_in(__setup_start, __setup_end, param))
		return 0;
	// A parameter of a component that is not built in.
	if (strnchr(param, name_len, '.'))
		return 0;
	if (panic_later)
		return 0;

	if (value)
		add_init_env(param, static_cast<size_t>(value - param));
	else
		add_init_arg(param);
	return 0;
}

/* After "--": every word is an argument of the first program. */
int __init set_init_arg(char *param, char *val, const char *doing, void *arg)
{
	if (panic_later)
		return 0;
	repair_word(param, val);
	add_init_arg(param);
	return 0;
}

}

void __init parse_boot_options(char *line)
{
	char *after_dashes = parse_args("Booting kernel", line, __start___param,
					nr_builtin_params(), -1, -1, nullptr, unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr,
			   set_init_arg);
}

/* ---------------------------------------------- start-up's own options */

extern "C" {
int reset_devices;
int watchdog_thresh = 10;
LIST_HEAD(blacklisted_initcalls);
}

/* Slot 32 too: a word left there would come back behind later arguments. */
static void __init clear_init_args(void)
{
	for (unsigned int i = 1; i <= MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
}

extern "C" {

static int __init set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

static int __init debug_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}
early_param("debug", debug_kernel);

static int __init quiet_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_QUIET;
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init loglevel(char *str)
{
	int newlevel;

	// Without a number the level stays as it was.
	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

static int __init init_setup(char *str)
{
	execute_command = str;
	// Words before "init=" were meant for another program.
	clear_init_args();
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	clear_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init initcall_blacklist(char *str)
{
	// Every piece counts, also an empty one between two commas. The word
	// is only read: it also goes to the first program's environment, whole.
	for (const char *piece = str;; piece++) {
		size_t len = strcspn(piece, ",");
		pr_debug("blacklisting initcall %.*s\n", static_cast<int>(len), piece);
		auto *entry = static_cast<struct blacklist_entry *>(
			memblock_alloc_try_nid(sizeof(struct blacklist_entry), 64, 0,
					       MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
		entry->buf = static_cast<char *>(memblock_alloc_try_nid(
			len + 1, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
		memcpy(entry->buf, piece, len);
		list_add(&entry->next, &blacklisted_initcalls);
		piece += len;
		if (!*piece)
			break;
	}
	return 0;
}
__setup("initcall_blacklist=", initcall_blacklist);

/* The early "rodata" option has the same name, so every "rodata=" word is consumed. */
static int __init set_debug_rodata(char *str)
{
	return kstrtobool(str, &rodata_enabled);
}
__setup("rodata=", set_debug_rodata);

static int __init watchdog_thresh_setup(char *str)
{
	get_option(&str, &watchdog_thresh);
	return 1;
}
__setup("watchdog_thresh=", watchdog_thresh_setup);

}

/* ---------------------------------------------------------- initcalls */

static initcall_t *initcall_levels[] __initdata = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
	__initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
	__initcall_end,
};

static const char *const initcall_level_names[] __initconst = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};
static_assert(ARRAY_SIZE(initcall_levels) == ARRAY_SIZE(initcall_level_names) + 1);

/* Parameters of this level are set from a fresh copy just before it runs. */
static void __init do_initcall_level(unsigned int level)
{
	strcpy(initcall_command_line, saved_command_line);
	parse_args(initcall_level_names[level], initcall_command_line, __start___param,
		   nr_builtin_params(), static_cast<s16>(level), static_cast<s16>(level), nullptr,
		   repair_env_string);
	// PENDING(trace): the initcall_level trace event (tracing).
	for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		(*fn)();
}

/*
 * PENDING(kallsyms): do_one_initcall's blacklist check against
 * blacklisted_initcalls, which matches symbol names.
 * Initcalls are called directly: there is no initcall_debug timing and no
 * check that an initcall left preemption and interrupts as it found them.
 */
static void __init do_pre_smp_initcalls(void)
{
	for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		(*fn)();
}

static void __init do_initcalls(void)
{
	for (unsigned int level = 0; level < ARRAY_SIZE(initcall_level_names); level++)
		do_initcall_level(level);
}

extern "C" void calibrate_delay(void);

static __initdata DECLARE_COMPLETION(kthreadd_done);

/*
 * The test image's checks of what start-up leaves behind (init memory
 * freed, read-only data read-only) and its verdict; this image has none.
 */
extern "C" __weak void ktest_run_late(void)
{
}

/*
 * The first kernel thread: finishes start-up once kthreadd exists.
 * PENDING(driver-core): driver_init and the rest of do_basic_setup.
 * PENDING(vfs): executing the first program. Until it can be run,
 * start-up ends here.
 */
static __noreturn int kernel_init(void *unused)
{
	// Threads made from here on are asked of kthreadd.
	wait_for_completion(&kthreadd_done);
	// From the first kernel thread on, requests may reclaim, do I/O and
	// enter file systems.
	gfp_allowed_mask = __GFP_BITS_MASK;
	smp_prepare_cpus(setup_max_cpus);
	workqueue_init();
	init_mm_internals();
	do_pre_smp_initcalls();
	smp_init();
	sched_init_smp();
	page_alloc_init_late();
	do_initcalls();
	// Start-up steps run asynchronously are done before init memory goes.
	async_synchronize_full();
	// PENDING(trace): ftrace_free_init_mem (tracing).
	system_state = SYSTEM_FREEING_INITMEM;
	free_initmem();
	// Callbacks queued so far may still write what becomes read-only.
	rcu_barrier();
	if (rodata_enabled)
		mark_rodata_ro();
	else
		pr_info("Kernel memory protection disabled.\n");
	rcu_end_inkernel_boot();
	system_state = SYSTEM_RUNNING;
	ktest_run_late();
	pr_notice("Start-up ends here: there are no processes yet. Powering off.\n");
	machine_power_off();
}

/*
 * The boot task from its first schedule() on, as CPU 0's idle task. It
 * comes back from that schedule() only when CPU 0 first has nothing else
 * to run, which may be after kernel_init has freed init memory: so this
 * is ordinary text, kept out of rest_init (noinline), and every call it
 * makes must be too (image.idle-outside-init-text checks the image).
 */
static __noreturn noinline void rest_init_idle(void)
{
	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}

static __noreturn void __init rest_init(void)
{
	rcu_scheduler_starting();
	// PENDING(numa): numa_default_policy (memory policy).
	system_state = SYSTEM_SCHEDULING;
	// kernel_init must be pid 1, but it waits until kthreadd is known.
	int pid = kernel_thread(kernel_init, nullptr, CLONE_FS);
	if (pid < 0)
		panic("Failed to create the first kernel thread: %d\n", pid);
	struct task_struct *kthreadd_tsk = create_kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	if (IS_ERR(kthreadd_tsk))
		panic("Failed to create kthreadd: %ld\n", PTR_ERR(kthreadd_tsk));
	kthreadd_task = kthreadd_tsk;
	wake_up_new_task(kthreadd_tsk);
	complete(&kthreadd_done);
	// The boot task becomes this CPU's idle task: it gives the CPU to
	// the new threads and runs only when nothing else is runnable.
	rest_init_idle();
}

extern "C" void __init start_kernel(void)
{
	char *command_line;

	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();
	// PENDING(cgroup): cgroup_init_early (control groups).

	local_irq_disable();
	early_boot_irqs_disabled = true;

	// The CPU masks start out holding the boot CPU, logical CPU 0.
	printk(KERN_NOTICE "%s", tovek_banner);
	setup_arch(&command_line);
	bitmap_zero(mm_cpumask_bits(&init_mm), NR_CPUS);
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	// After the boot CPU's per-CPU offset is set: its state is in its own area.
	boot_cpu_hotplug_init();
	build_all_zonelists(nullptr);
	page_alloc_init();

	pr_notice("Kernel command line: %s\n", boot_command_line);
	pr_notice("Specific versions of hardware are certified with Tovek: see "
		  "Documentation/certified-hardware.md for the list.\n");

	jump_label_init();
	parse_early_param();
	parse_boot_options(static_command_line);

	setup_log_buf(0);
	// PENDING(vfs): vfs_caches_init_early.
	sort_main_extable();
	trap_init();
	init_mem_debugging_and_hardening();
	mem_init();
	kmem_cache_init();
	vmalloc_init();
	// Huge I/O mappings need no set-up: each mapping asks the architecture.
	pgd_cache_init();
	// PENDING(trace): ftrace_init and early_trace_init (tracing).
	sched_init();

	if (!irqs_disabled()) {
		pr_warn("Interrupts were enabled *very* early, fixing it\n");
		local_irq_disable();
	}

	radix_tree_init();
	housekeeping_init();
	workqueue_init_early();
	rcu_init();
	// PENDING(trace): trace_init and the initcall-debug tracepoints.
	early_irq_init();
	init_IRQ();
	tick_init();
	rcu_init_nohz();
	init_timers();
	// PENDING(srcu): srcu_init.
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	// PENDING(random): rand_initialize and mixing the command line into the
	// random pools.

	// PENDING(random): a random stack-protector guard (needs the random pools);
	// the fixed guard keeps the lowest byte zero so string copies stop at it.
	__stack_chk_guard = (__stack_chk_guard ^ TOVEK_VERSION_CODE) & ~0xffUL;
	current->stack_canary = __stack_chk_guard;

	time_init();
	sched_clock_init();
	// PENDING(perf): perf_event_init and profile_init.
	call_function_init();
	if (!irqs_disabled())
		pr_warn("Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	local_irq_enable();

	kmem_cache_init_late();
	console_init();

	// Deferred until now, so that the message can be seen.
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	calibrate_delay();
	// An initrd below the first frame of memory has been overwritten.
	if (initrd_start) {
		unsigned long pfn = static_cast<unsigned long>(__pa(initrd_start) >> PAGE_SHIFT);

		if (pfn < min_low_pfn) {
			pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn, min_low_pfn);
			initrd_start = 0;
		}
	}
	setup_per_cpu_pageset();
	pid_idr_init();
	// PENDING(numa): numa_policy_init.
	// PENDING(acpi): acpi_early_init.
	// The uid table holds root_user before anything asks for a user record.
	uid_cache_init();
	cred_init();
	fork_init();
	proc_caches_init();
	// PENDING(vfs): the file-system set-up (vfs_caches_init and its kin).
	// PENDING(lsm): security_init.
	rest_init();
}
