/*
 * Per-CPU reference counts: the initial modes, references taken on
 * several CPUs surviving the kill's grace period exactly, release at the
 * last put and not before, the one-time warnings of misuse, switches
 * that wait for the one in flight, and gets and puts on four CPUs racing
 * a kill.
 */
#include <tovek/atomic.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_cpus.h>
#include <tovek/percpu-refcount.h>
#include <tovek/rcupdate.h>
#include <tovek/smp.h>
#include <tovek/string.h>

namespace {

atomic_t released;

void count_release(struct percpu_ref *)
{
	atomic_inc(&released);
}

unsigned long mode_bits(struct percpu_ref *ref)
{
	return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_ATOMIC_DEAD;
}

bool has_slots(struct percpu_ref *ref)
{
	return (READ_ONCE(ref->percpu_count_ptr) & ~__PERCPU_REF_ATOMIC_DEAD) != 0;
}

bool forced_atomic(struct percpu_ref *ref)
{
	spin_irqsave_guard g(&percpu_ref_switch_lock);
	return ref->force_atomic;
}

long count_of(struct percpu_ref *ref)
{
	return atomic_long_read(&ref->count);
}

/* Every grace-period callback queued so far, switch completions among them, has run. */
void wait_switches(void)
{
	rcu_barrier();
}

/* A ref of the test's own, with the release counter cleared. */
bool init_ref(struct ktest *t, struct percpu_ref *ref, unsigned int flags)
{
	atomic_set(&released, 0);
	return EXPECT_EQ(percpu_ref_init(ref, count_release, flags, GFP_KERNEL), 0);
}

int warnings(void)
{
	return ktest_capture_count("WARNING: CPU: ");
}

} // namespace

static const struct {
	const char *what;
	unsigned int flags;
	unsigned long bits;
	unsigned long count;
	bool force_atomic, allow_reinit, zero;
} init_cases[] = {
	{ "per-CPU", 0, 0, PERCPU_COUNT_BIAS + 1, false, false, false },
	{ "per-CPU, may be revived", PERCPU_REF_ALLOW_REINIT, 0, PERCPU_COUNT_BIAS + 1, false, true, false },
	{ "atomic", PERCPU_REF_INIT_ATOMIC, __PERCPU_REF_ATOMIC, 1, true, true, false },
	{ "dead", PERCPU_REF_INIT_DEAD, __PERCPU_REF_ATOMIC_DEAD, 0, false, true, true },
	{ "atomic and dead", PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, __PERCPU_REF_ATOMIC_DEAD, 0, true,
	  true, true },
};

KTEST_TABLE(percpu_ref, init_flags_give_the_mode_and_count, init_cases, c)
{
	struct percpu_ref ref;
	if (!init_ref(t, &ref, c.flags))
		return;
	EXPECT_EQ(mode_bits(&ref), c.bits);
	EXPECT_EQ(static_cast<unsigned long>(count_of(&ref)), c.count);
	EXPECT_EQ(forced_atomic(&ref), c.force_atomic);
	EXPECT_EQ(static_cast<bool>(ref.allow_reinit), c.allow_reinit);
	EXPECT_EQ(percpu_ref_is_zero(&ref), c.zero);
	EXPECT_TRUE(has_slots(&ref));
	// Exit leaves the word 3 without an array; a second exit finds nothing to free.
	percpu_ref_exit(&ref);
	EXPECT_EQ(ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
	percpu_ref_exit(&ref);
	EXPECT_EQ(ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
	EXPECT_EQ(atomic_read(&released), 0);
}

namespace {

struct percpu_ref spread_ref;
/* How many references each of the four threads takes (five in all). */
constexpr int spread_gets[4] = { 2, 1, 1, 1 };

void take_spread(void *arg)
{
	auto i = reinterpret_cast<unsigned long>(arg);
	for (int n = 0; n < spread_gets[i]; n++)
		percpu_ref_get(&spread_ref);
	// Two references taken on one CPU and dropped on another leave the
	// second CPU's slot wrapped below zero; only the sum means anything.
	for (int n = 0; n < 2; n++) {
		if (i == 1)
			percpu_ref_get(&spread_ref);
		if (i == 3)
			percpu_ref_put(&spread_ref);
	}
}

atomic_t confirmed;
unsigned long mode_at_confirm;

void note_confirm(struct percpu_ref *ref)
{
	mode_at_confirm = mode_bits(ref);
	atomic_inc(&confirmed);
}

} // namespace

KTEST(percpu_ref, kill_keeps_the_references_taken_on_other_cpus)
{
	static struct ktest_cpu_thread th[4];
	unsigned int cpus[4];
	if (!ktest_online_cpus(t, 4, cpus))
		return;
	if (!init_ref(t, &spread_ref, 0))
		return;
	ASSERT_TRUE(ktest_cpu_threads_run(th, cpus, 4, take_spread, 5000));
	// Per-CPU mode: count still holds only the bias and the initial reference.
	EXPECT_EQ(static_cast<unsigned long>(count_of(&spread_ref)), PERCPU_COUNT_BIAS + 1);

	atomic_set(&confirmed, 0);
	percpu_ref_kill_and_confirm(&spread_ref, note_confirm);
	EXPECT_FALSE(percpu_ref_tryget_live(&spread_ref));
	wait_switches();
	EXPECT_EQ(atomic_read(&confirmed), 1);
	EXPECT_EQ(mode_at_confirm, __PERCPU_REF_ATOMIC_DEAD);
	// The initial reference went with the kill, the switch's own with its end.
	EXPECT_EQ(count_of(&spread_ref), 5);
	EXPECT_EQ(atomic_read(&released), 0);
	// A killed ref that may not be revived has no use for its slots.
	EXPECT_EQ(spread_ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);

	for (int i = 0; i < 4; i++)
		percpu_ref_put(&spread_ref);
	EXPECT_EQ(atomic_read(&released), 0);
	EXPECT_FALSE(percpu_ref_is_zero(&spread_ref));
	percpu_ref_put(&spread_ref);
	EXPECT_EQ(atomic_read(&released), 1);
	EXPECT_TRUE(percpu_ref_is_zero(&spread_ref));
	EXPECT_FALSE(percpu_ref_tryget(&spread_ref));
	percpu_ref_exit(&spread_ref);
}

KTEST(percpu_ref, second_kill_warns_once_and_drops_nothing)
{
	struct percpu_ref ref;
	if (!init_ref(t, &ref, 0))
		return;
	percpu_ref_get(&ref);
	percpu_ref_kill_and_confirm(&ref, nullptr);

	atomic_set(&confirmed, 0);
	ktest_capture_start();
	percpu_ref_kill_and_confirm(&ref, note_confirm);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("percpu_ref_kill_and_confirm called more than once on "), 1);
	EXPECT_EQ(warnings(), 1);
	// It waited for the first kill's switch, then confirmed at once.
	EXPECT_EQ(atomic_read(&confirmed), 1);

	ktest_capture_start();
	percpu_ref_kill_and_confirm(&ref, nullptr);
	ktest_capture_stop();
	EXPECT_EQ(warnings(), 0);

	wait_switches();
	// Only the first kill dropped a reference: the one taken above holds.
	EXPECT_EQ(count_of(&ref), 1);
	EXPECT_EQ(atomic_read(&released), 0);
	percpu_ref_put(&ref);
	EXPECT_EQ(atomic_read(&released), 1);
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, switch_back_without_allow_reinit_warns_once_and_stays_atomic)
{
	struct percpu_ref ref;
	if (!init_ref(t, &ref, 0))
		return;
	percpu_ref_get(&ref);
	percpu_ref_switch_to_atomic_sync(&ref);
	wait_switches();
	EXPECT_EQ(mode_bits(&ref), __PERCPU_REF_ATOMIC);
	EXPECT_EQ(count_of(&ref), 2);
	EXPECT_TRUE(has_slots(&ref));

	ktest_capture_start();
	percpu_ref_switch_to_percpu(&ref);
	int first = warnings();
	percpu_ref_switch_to_percpu(&ref);
	const char *log = ktest_capture_stop();
	EXPECT_EQ(first, 1);
	EXPECT_EQ(warnings(), 1);
	EXPECT_TRUE(strstr(log, "percpu-refcount.cpp") != nullptr);
	EXPECT_EQ(mode_bits(&ref), __PERCPU_REF_ATOMIC);
	EXPECT_EQ(count_of(&ref), 2);

	// Held atomic, not killed: it is still live.
	ASSERT_TRUE(percpu_ref_tryget_live(&ref));
	EXPECT_EQ(count_of(&ref), 3);
	percpu_ref_put(&ref);
	percpu_ref_put(&ref);
	percpu_ref_kill_and_confirm(&ref, nullptr);
	EXPECT_EQ(atomic_read(&released), 1);
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, killed_ref_with_allow_reinit_comes_back_per_cpu)
{
	struct percpu_ref ref;
	if (!init_ref(t, &ref, PERCPU_REF_ALLOW_REINIT))
		return;
	unsigned long slots = ref.percpu_count_ptr;
	percpu_ref_get(&ref);
	percpu_ref_kill_and_confirm(&ref, nullptr);
	wait_switches();
	EXPECT_EQ(mode_bits(&ref), __PERCPU_REF_ATOMIC_DEAD);
	EXPECT_EQ(count_of(&ref), 1);
	// Dead: a holder may still take more, a newcomer may not.
	EXPECT_FALSE(percpu_ref_tryget_live(&ref));
	ASSERT_TRUE(percpu_ref_tryget(&ref));
	percpu_ref_put(&ref);

	percpu_ref_resurrect(&ref);
	EXPECT_EQ(ref.percpu_count_ptr, slots);
	EXPECT_EQ(static_cast<unsigned long>(count_of(&ref)), PERCPU_COUNT_BIAS + 2);
	ASSERT_TRUE(percpu_ref_tryget_live(&ref));
	percpu_ref_put(&ref);

	// Forced atomic and back: the count survives both folds.
	percpu_ref_switch_to_atomic_sync(&ref);
	wait_switches();
	EXPECT_EQ(count_of(&ref), 2);
	percpu_ref_switch_to_percpu(&ref);
	EXPECT_EQ(mode_bits(&ref), 0UL);
	percpu_ref_put(&ref);
	percpu_ref_kill_and_confirm(&ref, nullptr);
	EXPECT_EQ(atomic_read(&released), 0);
	wait_switches();
	EXPECT_EQ(atomic_read(&released), 1);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, dead_ref_at_zero_is_reinitialised_quietly)
{
	struct percpu_ref ref;
	if (!init_ref(t, &ref, PERCPU_REF_INIT_DEAD))
		return;
	EXPECT_FALSE(percpu_ref_tryget(&ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&ref));
	ktest_capture_start();
	percpu_ref_reinit(&ref);
	ktest_capture_stop();
	EXPECT_EQ(warnings(), 0);
	EXPECT_EQ(mode_bits(&ref), 0UL);
	EXPECT_EQ(static_cast<unsigned long>(count_of(&ref)), PERCPU_COUNT_BIAS + 1);
	percpu_ref_kill_and_confirm(&ref, nullptr);
	wait_switches();
	EXPECT_EQ(atomic_read(&released), 1);
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, reviving_a_live_ref_warns_once_per_misuse)
{
	struct percpu_ref ref;
	if (!init_ref(t, &ref, PERCPU_REF_ALLOW_REINIT))
		return;
	// Not at zero, not dead, in per-CPU mode: three misuses, each told once.
	ktest_capture_start();
	percpu_ref_reinit(&ref);
	int first = warnings();
	percpu_ref_reinit(&ref);
	ktest_capture_stop();
	EXPECT_EQ(first, 3);
	EXPECT_EQ(warnings(), 3);
	// Each call still took its reference: the operation goes on.
	EXPECT_EQ(mode_bits(&ref), 0UL);
	percpu_ref_switch_to_atomic_sync(&ref);
	wait_switches();
	EXPECT_EQ(count_of(&ref), 3);
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, switch_waits_for_the_one_in_flight)
{
	static struct percpu_ref queued_ref;
	if (!init_ref(t, &queued_ref, PERCPU_REF_ALLOW_REINIT))
		return;
	atomic_set(&confirmed, 0);
	percpu_ref_get(&queued_ref);
	percpu_ref_switch_to_atomic(&queued_ref, note_confirm);
	// Atomic at once for new references, confirmed only after the grace period.
	EXPECT_EQ(mode_bits(&queued_ref), __PERCPU_REF_ATOMIC);
	percpu_ref_get(&queued_ref);
	percpu_ref_switch_to_percpu(&queued_ref);
	EXPECT_EQ(atomic_read(&confirmed), 1);
	EXPECT_EQ(mode_at_confirm, __PERCPU_REF_ATOMIC);
	EXPECT_EQ(mode_bits(&queued_ref), 0UL);
	EXPECT_FALSE(forced_atomic(&queued_ref));
	percpu_ref_switch_to_atomic_sync(&queued_ref);
	wait_switches();
	EXPECT_EQ(count_of(&queued_ref), 3);

	// Already atomic: the confirmation comes at once, with no grace period.
	percpu_ref_switch_to_atomic(&queued_ref, note_confirm);
	EXPECT_EQ(atomic_read(&confirmed), 2);
	percpu_ref_exit(&queued_ref);
}

KTEST(percpu_ref, count_at_or_below_zero_after_the_switch_warns)
{
	struct percpu_ref ref;
	if (!init_ref(t, &ref, 0))
		return;
	// Two puts more than gets: the fold finds the count at -1.
	percpu_ref_put(&ref);
	percpu_ref_put(&ref);
	ktest_capture_start();
	percpu_ref_kill_and_confirm(&ref, nullptr);
	wait_switches();
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(") <= 0 (-1) after switching to atomic"), 1);
	EXPECT_EQ(ktest_capture_count("percpu ref ("), 1);
	EXPECT_EQ(count_of(&ref), -2);
	EXPECT_EQ(atomic_read(&released), 0);
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, exit_during_a_switch_warns_and_the_switch_ends_safely)
{
	static struct percpu_ref ref;
	if (!init_ref(t, &ref, PERCPU_REF_ALLOW_REINIT))
		return;
	percpu_ref_kill_and_confirm(&ref, nullptr);
	ktest_capture_start();
	percpu_ref_exit(&ref);
	ktest_capture_stop();
	EXPECT_EQ(warnings(), 1);
	EXPECT_EQ(ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
	// The callback finds no slots to sum and still ends the switch.
	wait_switches();
	EXPECT_EQ(count_of(&ref), 0);
	EXPECT_EQ(atomic_read(&released), 1);
}

namespace {

constexpr int RACE_ROUNDS = 20000;
struct percpu_ref race_ref;
atomic_t race_go, race_done, done_at_release, race_releases;

void race_release(struct percpu_ref *)
{
	atomic_set(&done_at_release, atomic_read(&race_done));
	atomic_inc(&race_releases);
}

/* Each thread holds a reference of its own, taken for it before it starts. */
void race_gets_and_puts(void *)
{
	while (!atomic_read(&race_go))
		cpu_relax();
	for (int i = 0; i < RACE_ROUNDS; i++) {
		percpu_ref_get(&race_ref);
		if (i & 1)
			percpu_ref_put(&race_ref);
		else if (percpu_ref_tryget(&race_ref)) {
			percpu_ref_put(&race_ref);
			percpu_ref_put(&race_ref);
		}
	}
	atomic_inc(&race_done);
	percpu_ref_put(&race_ref);
}

} // namespace

KTEST(percpu_ref, gets_and_puts_on_four_cpus_race_a_kill)
{
	static struct ktest_cpu_thread th[4];
	unsigned int cpus[4];
	if (!ktest_online_cpus(t, 4, cpus))
		return;
	ASSERT_EQ(percpu_ref_init(&race_ref, race_release, 0, GFP_KERNEL), 0);
	atomic_set(&race_go, 0);
	atomic_set(&race_done, 0);
	atomic_set(&race_releases, 0);
	atomic_set(&done_at_release, -1);
	// The runner takes its part after the kill, with a reference of its own.
	percpu_ref_get(&race_ref);
	int started = 0;
	for (unsigned int i = 1; i < 4; i++) {
		percpu_ref_get(&race_ref);
		if (ktest_cpu_thread_start(&th[i], cpus[i], race_gets_and_puts, nullptr) == 0)
			started++;
		else
			percpu_ref_put(&race_ref);
	}
	ASSERT_EQ(started, 3);
	atomic_set(&race_go, 1);
	percpu_ref_kill_and_confirm(&race_ref, nullptr);
	race_gets_and_puts(nullptr);
	for (unsigned int i = 1; i < 4; i++)
		EXPECT_TRUE(ktest_cpu_thread_wait(&th[i], 10000));
	wait_switches();
	// Released once, and only after every thread had dropped what it took.
	EXPECT_EQ(atomic_read(&race_releases), 1);
	EXPECT_EQ(atomic_read(&done_at_release), 4);
	EXPECT_TRUE(percpu_ref_is_zero(&race_ref));
	percpu_ref_exit(&race_ref);
}
