/*
 * Approximate per-CPU counters: when a CPU's delta folds into the central
 * count, the comparison that answers from the central count alone past
 * the margin, the exact sum under adds on four CPUs, set, and the fold
 * of an offlined CPU's delta.
 */
#include <tovek/cpu.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/ktest.h>
#include <tovek/ktest_cpus.h>
#include <tovek/percpu_counter.h>
#include <tovek/smp.h>
#include <asm/cpu_ops.h>

namespace {

struct percpu_counter ctr;

s32 delta_of(struct percpu_counter *fbc, unsigned int cpu)
{
	return READ_ONCE(*per_cpu_ptr(fbc->counters, cpu));
}

/* Destroys the counter however the case ends: a counter left listed would corrupt the list at its next init. */
struct destroy_at_exit {
	struct percpu_counter *fbc;
	~destroy_at_exit() { percpu_counter_destroy(fbc); }
};

/* Runs fn on cpu in a thread of its own and waits for it. */
bool run_on(unsigned int cpu, void (*fn)(void *))
{
	static struct ktest_cpu_thread th;
	return ktest_cpu_threads_run(&th, &cpu, 1, fn, 5000);
}

/* One row's adds on one CPU, noting the central count after each. */
struct fold_case {
	s64 amount;
	s32 batch;
	int adds;
	int fold_every; // the central count moves at every fold_every-th add
	s64 folded;	// by this much
};
const struct fold_case *fold_row;
s64 central_after[64];
s32 delta_after[64];

void add_and_watch(void *)
{
	for (int i = 0; i < fold_row->adds; i++) {
		percpu_counter_add_batch(&ctr, fold_row->amount, fold_row->batch);
		central_after[i] = percpu_counter_read(&ctr);
		delta_after[i] = delta_of(&ctr, smp_processor_id());
	}
}

} // namespace

static const struct fold_case fold_cases[] = {
	{ 1, 32, 64, 32, 32 },
	{ -1, 32, 64, 32, -32 },
	{ 3, 32, 33, 11, 33 },
	{ 1, 1, 4, 1, 1 },
	// More than the batch at once goes straight to the central count.
	{ 1000, 32, 3, 1, 1000 },
};

KTEST_TABLE(percpu_counter, delta_folds_into_the_central_count_at_the_batch, fold_cases, c)
{
	unsigned int cpus[4];
	unsigned int n = min(4U, num_online_cpus());
	if (!ktest_online_cpus(t, n, cpus))
		return;
	ASSERT_EQ(percpu_counter_init(&ctr, 0, GFP_KERNEL), 0);
	destroy_at_exit d{ &ctr };
	fold_row = &c;
	s64 central = 0;
	// One CPU after the other, so each sees only its own folds.
	for (unsigned int k = 0; k < n; k++) {
		ASSERT_TRUE(run_on(cpus[k], add_and_watch));
		for (int i = 0; i < c.adds; i++) {
			bool folds = (i + 1) % c.fold_every == 0;
			if (folds)
				central += c.folded;
			EXPECT_EQ(central_after[i], central);
			s64 left = c.amount * ((i + 1) % c.fold_every);
			EXPECT_EQ(static_cast<s64>(delta_after[i]), left);
		}
	}
	s64 total = c.amount * c.adds * n;
	EXPECT_EQ(percpu_counter_sum(&ctr), total);
	EXPECT_EQ(percpu_counter_compare(&ctr, total), 0);
}

static const struct {
	s64 count, rhs;
	s32 batch;
	s32 planted; // put in one CPU's delta: the exact value is count + planted
	int expect;
} compare_cases[] = {
	// Apart by more than 32 x 4: the central count decides, whatever the deltas say.
	{ 1000, 10, 32, -995, 1 },
	{ 10, 1000, 32, 995, -1 },
	{ 100, 10, 16, -95, 1 },
	// Within the margin: the exact sum decides.
	{ 100, 10, 32, -90, 0 },
	{ 100, 10, 32, -95, -1 },
	{ 100, 10, 32, 0, 1 },
	{ 10, 100, 32, 91, 1 },
};

KTEST_TABLE(percpu_counter, compare_sums_only_within_the_margin, compare_cases, c)
{
	if (num_online_cpus() != 4)
		return ktest_skip(t, "the margins are those of four online CPUs (--smp 4)");
	ASSERT_EQ(percpu_counter_init(&ctr, 0, GFP_KERNEL), 0);
	destroy_at_exit d{ &ctr };
	percpu_counter_set(&ctr, c.count);
	*per_cpu_ptr(ctr.counters, smp_processor_id()) = c.planted;
	EXPECT_EQ(__percpu_counter_compare(&ctr, c.rhs, c.batch), c.expect);
	EXPECT_EQ(percpu_counter_sum(&ctr), c.count + c.planted);
}

namespace {

constexpr int SUM_ROUNDS = 5000;

/* Steps of 1 and 7 up, 3 down: every CPU crosses the batch both ways. */
void add_pattern(void *)
{
	for (int i = 0; i < SUM_ROUNDS; i++) {
		percpu_counter_add(&ctr, 1);
		percpu_counter_add(&ctr, 7);
		percpu_counter_add(&ctr, -3);
		percpu_counter_add_batch(&ctr, -40, 32);
	}
}

} // namespace

KTEST(percpu_counter, sum_is_exact_under_adds_on_four_cpus)
{
	static struct ktest_cpu_thread th[4];
	unsigned int cpus[4];
	if (!ktest_online_cpus(t, 4, cpus))
		return;
	ASSERT_EQ(percpu_counter_init(&ctr, 123, GFP_KERNEL), 0);
	destroy_at_exit d{ &ctr };
	ASSERT_TRUE(ktest_cpu_threads_run(th, cpus, 4, add_pattern, 20000));
	s64 exact = 123 + 4LL * SUM_ROUNDS * (1 + 7 - 3 - 40);
	EXPECT_EQ(percpu_counter_sum(&ctr), exact);
	// The central count is within the batch of every online CPU.
	s64 off = percpu_counter_read(&ctr) - exact;
	s64 margin = static_cast<s64>(percpu_counter_batch) * num_online_cpus();
	EXPECT_LT(off < 0 ? -off : off, margin);
}

namespace {

void add_five(void *)
{
	percpu_counter_add_batch(&ctr, 5, 32);
}

} // namespace

KTEST(percpu_counter, set_clears_every_delta)
{
	unsigned int cpus[2];
	unsigned int n = min(2U, num_online_cpus());
	if (!ktest_online_cpus(t, n, cpus))
		return;
	ASSERT_EQ(percpu_counter_init(&ctr, 0, GFP_KERNEL), 0);
	destroy_at_exit d{ &ctr };
	for (unsigned int k = 0; k < n; k++)
		ASSERT_TRUE(run_on(cpus[k], add_five));
	EXPECT_EQ(delta_of(&ctr, cpus[n - 1]), 5);
	EXPECT_EQ(percpu_counter_read(&ctr), 0);
	percpu_counter_set(&ctr, -100);
	EXPECT_EQ(percpu_counter_read(&ctr), -100);
	EXPECT_EQ(percpu_counter_sum(&ctr), -100);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		EXPECT_EQ(delta_of(&ctr, cpu), 0);
	percpu_counter_destroy(&ctr);
	EXPECT_TRUE(ctr.counters == nullptr);
	// A second destroy finds nothing to do.
	percpu_counter_destroy(&ctr);
}

namespace {

void add_seven(void *)
{
	percpu_counter_add_batch(&ctr, 7, 32);
}

} // namespace

KTEST(percpu_counter, offlined_cpu_has_its_delta_folded_in)
{
	constexpr unsigned int victim = 3;
	if (num_online_cpus() < 4 || !cpu_online(victim) || smp_processor_id() == victim)
		return ktest_skip(t, "needs CPU 3 online beside the runner (--smp 4)");
	const struct cpu_operations *ops = get_cpu_ops(static_cast<int>(victim));
	if (!ops || !ops->cpu_die)
		return ktest_skip(t, "the CPU's enable method cannot take it down");

	// A destroyed counter leaves the list: the fold must not reach it.
	struct percpu_counter gone;
	ASSERT_EQ(percpu_counter_init(&gone, 0, GFP_KERNEL), 0);
	percpu_counter_destroy(&gone);
	ASSERT_EQ(percpu_counter_init(&ctr, 40, GFP_KERNEL), 0);
	destroy_at_exit d{ &ctr };

	ASSERT_TRUE(run_on(victim, add_seven));
	percpu_counter_add_batch(&ctr, 5, 32);
	EXPECT_EQ(delta_of(&ctr, victim), 7);
	EXPECT_EQ(percpu_counter_sum(&ctr), 52);

	ASSERT_EQ(cpu_down(victim), 0);
	EXPECT_EQ(delta_of(&ctr, victim), 0);
	EXPECT_EQ(percpu_counter_read(&ctr), 47);
	EXPECT_EQ(percpu_counter_sum(&ctr), 52);
	// The batch follows the online CPUs, and never goes below 32.
	EXPECT_EQ(percpu_counter_batch, max(32, static_cast<int>(2 * num_online_cpus())));

	EXPECT_EQ(cpu_up(victim), 0);
	EXPECT_EQ(percpu_counter_sum(&ctr), 52);
}
