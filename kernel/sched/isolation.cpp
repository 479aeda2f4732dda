/*
 * Housekeeping CPU sets: "nohz_full=" and "isolcpus=" withdraw CPUs from
 * kinds of housekeeping work; the rest keep doing that work. One set
 * serves every kind, so every option must name the same isolated CPUs.
 */
#include <tovek/cpumask.h>
#include <tovek/ctype.h>
#include <tovek/init.h>
#include <tovek/jump_label.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/sched/isolation.h>
#include <tovek/string.h>
#include <tovek/tick.h>
#include "isolation.h"

static_assert(HK_FLAGS_NOHZ_FULL == (HK_FLAG_TICK | HK_FLAG_WQ | HK_FLAG_TIMER | HK_FLAG_RCU | HK_FLAG_MISC | HK_FLAG_KTHREAD));

/* Off until an option restricts some kind: queries then cost a patched branch. */
static DEFINE_STATIC_KEY_FALSE(housekeeping_overridden);

/*
 * The settings the options build; fixed once housekeeping_init ran. The
 * mask is a fixed-size set, so nothing is allocated for it.
 */
static struct housekeeping_set housekeeping = { .flags = 0, .mask = {}, .tick_setup = tick_nohz_full_setup };

/* Whether the options restrict any of these kinds; a patched branch until one does. */
static inline bool housekeeping_restricts(unsigned int flags)
{
	return static_branch_unlikely(&housekeeping_overridden) && (housekeeping.flags & flags);
}

extern "C" {

bool housekeeping_enabled(unsigned int flags)
{
	return !!(housekeeping.flags & flags);
}

int housekeeping_any_cpu(unsigned int flags)
{
	if (housekeeping_restricts(flags)) {
		// PENDING(numa): the nearest housekeeping CPU by NUMA distance
		// (sched_numa_find_closest, with NUMA topology); one node has
		// no nearer CPU, so the first online one serves.
		unsigned int cpu = cpumask_first_and(&housekeeping.mask, cpu_online_mask);
		if (cpu < nr_cpu_ids)
			return static_cast<int>(cpu);
	}
	return static_cast<int>(smp_processor_id());
}

const struct cpumask *housekeeping_cpumask(unsigned int flags)
{
	if (housekeeping_restricts(flags))
		return &housekeeping.mask;
	return cpu_possible_mask;
}

void housekeeping_affine(struct task_struct *task, unsigned int flags)
{
	if (housekeeping_restricts(flags))
		set_cpus_allowed_ptr(task, &housekeeping.mask);
}

bool housekeeping_test_cpu(int cpu, unsigned int flags)
{
	if (housekeeping_restricts(flags))
		return cpumask_test_cpu(static_cast<unsigned int>(cpu), &housekeeping.mask);
	return true;
}

void __init housekeeping_init(void)
{
	if (!housekeeping.flags)
		return;
	static_branch_enable(&housekeeping_overridden);
	// PENDING(context-tracking): sched_tick_offload_init (the remote tick of full-dynticks
	// CPUs, with the scheduler tick's offload).
	WARN_ON_ONCE(cpumask_empty(&housekeeping.mask));
}

} // extern "C"

/* Whether some present CPU lies outside isolated. */
static bool present_cpu_outside(const struct cpumask *isolated)
{
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask)
		if (!cpumask_test_cpu(cpu, isolated))
			return true;
	return false;
}

int housekeeping_parse(struct housekeeping_set *hk, const char *str, unsigned int flags)
{
	struct cpumask isolated, non_isolated;

	if (cpulist_parse(str, &isolated) < 0) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		return 0;
	}
	unsigned int cpu = smp_processor_id();
	if (!hk->flags) {
		cpumask_andnot(&hk->mask, cpu_possible_mask, &isolated);
		if (!present_cpu_outside(&isolated)) {
			pr_warn("Housekeeping: must include one present CPU, using boot CPU:%d\n", cpu);
			cpumask_set_cpu(cpu, &hk->mask);
			cpumask_clear_cpu(cpu, &isolated);
		}
	} else {
		if (!present_cpu_outside(&isolated))
			cpumask_clear_cpu(cpu, &isolated);
		cpumask_andnot(&non_isolated, cpu_possible_mask, &isolated);
		if (!cpumask_equal(&non_isolated, &hk->mask)) {
			pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
			return 0;
		}
	}
	if ((flags & HK_FLAG_TICK) && !(hk->flags & HK_FLAG_TICK) && hk->tick_setup)
		hk->tick_setup(&isolated);
	hk->flags |= flags;
	return 1;
}

/* The flag words that may precede the CPU list, each ended by a comma. */
static constexpr struct {
	const char *word;
	unsigned int flag;
} isolcpus_words[] = {
	{ "nohz,", HK_FLAG_TICK },
	{ "domain,", HK_FLAG_DOMAIN },
	{ "managed_irq,", HK_FLAG_MANAGED_IRQ },
};

int housekeeping_parse_isolcpus(struct housekeeping_set *hk, const char *str)
{
	unsigned int flags = 0;

	while (isalpha(*str)) {
		bool known = false;
		for (const auto &w : isolcpus_words) {
			size_t len = strlen(w.word);
			if (!strncmp(str, w.word, len)) {
				flags |= w.flag;
				str += len;
				known = true;
				break;
			}
		}
		if (known)
			continue;

		size_t len = 0;
		bool illegal = false;
		for (; str[len] && str[len] != ','; len++)
			if (!isalpha(str[len]) && str[len] != '_')
				illegal = true;
		if (illegal) {
			pr_warn("isolcpus: Invalid flag %.*s\n", static_cast<int>(len), str);
			return 0;
		}
		pr_info("isolcpus: Skipped unknown flag %.*s\n", static_cast<int>(len), str);
		// The comma goes with the word; a word that ends the text has none.
		str += len;
		if (*str)
			str++;
	}
	if (!flags)
		flags = HK_FLAG_DOMAIN;
	return housekeeping_parse(hk, str, flags);
}

static int __init housekeeping_nohz_full_setup(char *str)
{
	return housekeeping_parse(&housekeeping, str, HK_FLAGS_NOHZ_FULL);
}
__setup("nohz_full=", housekeeping_nohz_full_setup);

static int __init housekeeping_isolcpus_setup(char *str)
{
	return housekeeping_parse_isolcpus(&housekeeping, str);
}
__setup("isolcpus=", housekeeping_isolcpus_setup);
