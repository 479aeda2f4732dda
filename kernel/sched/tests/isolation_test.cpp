/*
 * Housekeeping sets: what "isolcpus=" and "nohz_full=" texts isolate,
 * with which kinds, what they refuse and what they say; options that
 * must agree; and the queries on the set the boot options built.
 */
#include <tovek/cpumask.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/kstrtox.h>
#include <tovek/sched.h>
#include <tovek/sched/isolation.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/tick.h>

#include "../../rcu/tree.h"
#include "../isolation.h"

namespace {
struct cpumask tick_isolated;
int tick_calls;

void record_tick_setup(const struct cpumask *isolated)
{
	cpumask_copy(&tick_isolated, isolated);
	tick_calls++;
}

/* A scratch set that hands the tick's CPUs to the recorder above. */
struct scratch_set {
	struct housekeeping_set hk;
	scratch_set() : hk()
	{
		hk.tick_setup = record_tick_setup;
		cpumask_clear(&tick_isolated);
		tick_calls = 0;
	}
};

/* Runs the parser of "isolcpus=" or of "nohz_full=" on a scratch set. */
int parse_option(struct housekeeping_set *hk, bool isolcpus, const char *text)
{
	return isolcpus ? housekeeping_parse_isolcpus(hk, text) : housekeeping_parse(hk, text, HK_FLAGS_NOHZ_FULL);
}

/* The set of possible CPUs outside the list. */
void housekeepers_for(struct cpumask *out, const char *isolated)
{
	struct cpumask iso;
	cpulist_parse(isolated, &iso);
	cpumask_andnot(out, cpu_possible_mask, &iso);
}
} // namespace

static const struct {
	const char *what;
	bool isolcpus;
	const char *text;
	int accepted;
	unsigned int flags;
	const char *isolated; // the CPUs outside the housekeeping set
	bool tick;	      // handed to the tickless code
	const char *message;
} option_cases[] = {
	{ "a CPU list isolates from domains only", true, "2-3", 1, HK_FLAG_DOMAIN, "2-3", false, nullptr },
	{ "nohz and domain words", true, "nohz,domain,2-3", 1, HK_FLAG_TICK | HK_FLAG_DOMAIN, "2-3", true, nullptr },
	{ "managed_irq alone replaces the default", true, "managed_irq,1,3", 1, HK_FLAG_MANAGED_IRQ, "1,3", false,
	  nullptr },
	{ "an unknown word is skipped", true, "foo,2-3", 1, HK_FLAG_DOMAIN, "2-3", false,
	  "isolcpus: Skipped unknown flag foo" },
	{ "a word with a hyphen rejects the option", true, "fo-o,2-3", 0, 0, nullptr, false,
	  "isolcpus: Invalid flag fo-o" },
	{ "a bad list rejects the option", true, "domain,3-1", 0, 0, nullptr, false,
	  "Housekeeping: nohz_full= or isolcpus= incorrect CPU range" },
	{ "an unknown word that ends the text", true, "foo", 1, HK_FLAG_DOMAIN, "", false,
	  "isolcpus: Skipped unknown flag foo" },
	{ "nohz_full restricts its kinds", false, "1-3", 1, 0x157, "1-3", true, nullptr },
	{ "nohz_full with a CPU past the last", false, "1-4096", 0, 0, nullptr, false,
	  "Housekeeping: nohz_full= or isolcpus= incorrect CPU range" },
	{ "nohz_full with no list", false, "x", 0, 0, nullptr, false,
	  "Housekeeping: nohz_full= or isolcpus= incorrect CPU range" },
};

KTEST_TABLE(housekeeping, one_option, option_cases, c)
{
	if (nr_cpu_ids < 4) {
		ktest_skip(t, "needs four CPUs (--smp 4)");
		return;
	}
	scratch_set s;
	ktest_capture_start();
	int accepted = parse_option(&s.hk, c.isolcpus, c.text);
	ktest_capture_stop();

	EXPECT_EQ(accepted, c.accepted);
	EXPECT_EQ(s.hk.flags, c.flags);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	else
		EXPECT_EQ(ktest_capture_len(), 0UL);
	EXPECT_EQ(tick_calls, c.tick ? 1 : 0);
	if (!c.accepted)
		return;
	struct cpumask want;
	housekeepers_for(&want, c.isolated);
	EXPECT_TRUE(cpumask_equal(&s.hk.mask, &want));
	if (c.tick) {
		struct cpumask iso;
		cpulist_parse(c.isolated, &iso);
		EXPECT_TRUE(cpumask_equal(&tick_isolated, &iso));
	}
}

static const struct {
	const char *what;
	bool first_isolcpus;
	const char *first;
	const char *second;
	int second_accepted;
	unsigned int flags;
	int tick_calls;
} pair_cases[] = {
	{ "nohz_full then the same isolcpus", false, "1-3", "1-3", 1, 0x157 | HK_FLAG_DOMAIN, 1 },
	{ "nohz_full then a smaller isolcpus", false, "1-3", "2-3", 0, 0x157, 1 },
	{ "isolcpus then a larger nohz_full", true, "2-3", "1-3", 0, HK_FLAG_DOMAIN, 0 },
	{ "isolcpus words then the same nohz_full", true, "nohz,1-3", "1-3", 1, 0x157, 1 },
};

KTEST_TABLE(housekeeping, options_must_agree, pair_cases, c)
{
	if (nr_cpu_ids < 4) {
		ktest_skip(t, "needs four CPUs (--smp 4)");
		return;
	}
	scratch_set s;
	ktest_capture_start();
	int first = parse_option(&s.hk, c.first_isolcpus, c.first);
	struct cpumask after_first;
	cpumask_copy(&after_first, &s.hk.mask);
	int second = parse_option(&s.hk, !c.first_isolcpus, c.second);
	ktest_capture_stop();

	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, c.second_accepted);
	EXPECT_EQ(s.hk.flags, c.flags);
	EXPECT_EQ(ktest_capture_count("Housekeeping: nohz_full= must match isolcpus="), c.second_accepted ? 0 : 1);
	// A refused option leaves the set as the first one made it.
	EXPECT_TRUE(cpumask_equal(&s.hk.mask, &after_first));
	// The tick is told once, by the first accepted option that restricts it.
	EXPECT_EQ(tick_calls, c.tick_calls);
}

KTEST(housekeeping, isolating_every_present_cpu_keeps_the_boot_cpu)
{
	scratch_set s;
	char list[24];
	snprintf(list, sizeof(list), "0-%u", nr_cpu_ids - 1);
	unsigned int self = smp_processor_id();
	char message[80];
	snprintf(message, sizeof(message), "Housekeeping: must include one present CPU, using boot CPU:%u", self);

	ktest_capture_start();
	EXPECT_EQ(housekeeping_parse(&s.hk, list, HK_FLAGS_NOHZ_FULL), 1);
	ktest_capture_stop();

	EXPECT_EQ(ktest_capture_count(message), 1);
	EXPECT_TRUE(cpumask_equal(&s.hk.mask, cpumask_of(self)));
	// The tick must not be told to run this CPU tickless.
	EXPECT_EQ(tick_calls, 1);
	EXPECT_FALSE(cpumask_test_cpu(self, &tick_isolated));
	EXPECT_EQ(cpumask_weight(&tick_isolated), nr_cpu_ids - 1);

	// A second option over the same CPUs agrees with that set, silently.
	ktest_capture_start();
	EXPECT_EQ(housekeeping_parse_isolcpus(&s.hk, list), 1);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_len(), 0UL);
}

/*
 * The set the boot options built: ktest.expect.isolated (or, for
 * "nohz_full=" alone, ktest.expect.nohz_full) is the mask of isolated
 * CPUs and ktest.expect.hk_flags the restricted kinds.
 */
KTEST(housekeeping, boot_set_answers_queries)
{
	unsigned long long want = 0, flags = 0;
	if (!ktest_param_ull("ktest.expect.isolated", &want) && ktest_param_ull("ktest.expect.nohz_full", &want))
		flags = HK_FLAGS_NOHZ_FULL;
	ktest_param_ull("ktest.expect.hk_flags", &flags);
	unsigned int self = smp_processor_id();

	if (!want) {
		EXPECT_FALSE(housekeeping_enabled(0x1ff));
		EXPECT_TRUE(housekeeping_cpumask(HK_FLAG_TICK) == cpu_possible_mask);
		EXPECT_EQ(housekeeping_any_cpu(HK_FLAG_TIMER), static_cast<int>(self));
		EXPECT_TRUE(housekeeping_test_cpu(static_cast<int>(nr_cpu_ids - 1), HK_FLAG_RCU));
		return;
	}
	for (unsigned int kind = 1; kind <= HK_FLAG_KTHREAD; kind <<= 1)
		EXPECT_EQ(housekeeping_enabled(kind), !!(flags & kind));
	const struct cpumask *hk = housekeeping_cpumask(static_cast<unsigned int>(flags));
	for (unsigned int cpu = 0; cpu < nr_cpu_ids && cpu < 64; cpu++) {
		bool isolated = (want >> cpu) & 1;
		EXPECT_EQ(cpumask_test_cpu(cpu, hk), !isolated);
		EXPECT_EQ(housekeeping_test_cpu(static_cast<int>(cpu), static_cast<unsigned int>(flags)), !isolated);
	}
	// A kind no option named is done everywhere.
	unsigned int free_kinds = 0x1ff & ~static_cast<unsigned int>(flags);
	if (free_kinds)
		EXPECT_TRUE(housekeeping_cpumask(free_kinds) == cpu_possible_mask);
	int any = housekeeping_any_cpu(static_cast<unsigned int>(flags));
	EXPECT_TRUE(cpumask_test_cpu(static_cast<unsigned int>(any), hk));
	EXPECT_TRUE(cpu_online(static_cast<unsigned int>(any)));
	// Grace-period work stays on the housekeeping CPUs.
	struct task_struct *gp = READ_ONCE(rcu_state.gp_kthread);
	if ((flags & HK_FLAG_RCU) && gp)
		EXPECT_TRUE(cpumask_equal(&gp->cpus_mask, hk));
}
