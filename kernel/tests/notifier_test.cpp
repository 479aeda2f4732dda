/*
 * Notifier chains: every kind runs its blocks by priority (equal ones in
 * registration order), stops at the stop bit, limits and counts calls,
 * refuses to unlink a stranger or link a block twice; a callback may
 * unregister itself mid-walk; refusals carry errors through the result;
 * the die chain hands its callbacks the oops record, and an oops they
 * claim is not reported further.
 */
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kdebug.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/notifier.h>
#include <tovek/panic.h>
#include <tovek/signal.h>
#include <tovek/string.h>

namespace {

/* Blocks that log their id when called and answer what they were told to. */
struct probe {
	struct notifier_block nb;
	int id;
	int result;
};

int call_log[16];
int call_count;
unsigned long last_action;
void *last_data;

int probe_call(struct notifier_block *nb, unsigned long action, void *data)
{
	struct probe *p = container_of(nb, struct probe, nb);
	if (call_count < static_cast<int>(ARRAY_SIZE(call_log)))
		call_log[call_count] = p->id;
	call_count++;
	last_action = action;
	last_data = data;
	return p->result;
}

void reset_log(void)
{
	call_count = 0;
	memset(call_log, 0, sizeof(call_log));
}

struct probe make_probe(int id, int priority, int result = NOTIFY_OK)
{
	return { { probe_call, nullptr, priority }, id, result };
}

/* One kind of chain as the tests drive it. */
struct chain_kind {
	const char *name;
	void (*init)(void);
	int (*reg)(struct notifier_block *nb);
	int (*unreg)(struct notifier_block *nb);
	int (*call)(unsigned long val, void *v, int nr_to_call, int *nr_calls);
	int (*call_all)(unsigned long val, void *v);
};

struct atomic_notifier_head atomic_chain;
struct blocking_notifier_head blocking_chain;
struct raw_notifier_head raw_chain;
struct srcu_notifier_head srcu_chain;

/* The four kinds share one naming scheme: <kind>_notifier_chain_register and so on. */
#define CHAIN_KIND(kind, init_head)                                                       \
	{                                                                                 \
		#kind,                                                                    \
		[] { init_head(&kind##_chain); },                                         \
		[](struct notifier_block *nb) {                                           \
			return kind##_notifier_chain_register(&kind##_chain, nb);         \
		},                                                                        \
		[](struct notifier_block *nb) {                                           \
			return kind##_notifier_chain_unregister(&kind##_chain, nb);       \
		},                                                                        \
		[](unsigned long val, void *v, int n, int *nr) {                          \
			return __##kind##_notifier_call_chain(&kind##_chain, val, v, n, nr); \
		},                                                                        \
		[](unsigned long val, void *v) {                                          \
			return kind##_notifier_call_chain(&kind##_chain, val, v);         \
		},                                                                        \
	}

const chain_kind kinds[] = {
	CHAIN_KIND(atomic, ATOMIC_INIT_NOTIFIER_HEAD),
	CHAIN_KIND(blocking, BLOCKING_INIT_NOTIFIER_HEAD),
	CHAIN_KIND(raw, RAW_INIT_NOTIFIER_HEAD),
	CHAIN_KIND(srcu, srcu_init_notifier_head),
};

}

KTEST_TABLE(notifier, priority_order_then_registration_order, kinds, k)
{
	struct probe first_zero = make_probe(1, 0), ten = make_probe(2, 10),
		     second_zero = make_probe(3, 0), low = make_probe(4, -5);
	int marker;

	k.init();
	reset_log();
	EXPECT_EQ(k.call_all(7, &marker), NOTIFY_DONE); // an empty chain
	EXPECT_EQ(call_count, 0);

	ASSERT_EQ(k.reg(&low.nb), 0);
	ASSERT_EQ(k.reg(&first_zero.nb), 0);
	ASSERT_EQ(k.reg(&ten.nb), 0);
	ASSERT_EQ(k.reg(&second_zero.nb), 0);

	EXPECT_EQ(k.call_all(7, &marker), NOTIFY_OK);
	EXPECT_EQ(call_count, 4);
	EXPECT_EQ(call_log[0], 2);
	EXPECT_EQ(call_log[1], 1);
	EXPECT_EQ(call_log[2], 3);
	EXPECT_EQ(call_log[3], 4);
	EXPECT_EQ(last_action, 7UL);
	EXPECT_TRUE(last_data == &marker);

	EXPECT_EQ(k.unreg(&ten.nb), 0);
	EXPECT_EQ(k.unreg(&low.nb), 0);
	EXPECT_EQ(k.unreg(&first_zero.nb), 0);
	EXPECT_EQ(k.unreg(&second_zero.nb), 0);
	reset_log();
	EXPECT_EQ(k.call_all(7, &marker), NOTIFY_DONE);
	EXPECT_EQ(call_count, 0);
}

KTEST_TABLE(notifier, stop_bit_ends_the_walk, kinds, k)
{
	struct probe a = make_probe(1, 3), stopper = make_probe(2, 2, NOTIFY_STOP),
		     c = make_probe(3, 1);

	k.init();
	k.reg(&a.nb);
	k.reg(&stopper.nb);
	k.reg(&c.nb);
	reset_log();

	int calls = 0;
	EXPECT_EQ(k.call(0, nullptr, -1, &calls), NOTIFY_STOP);
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(call_count, 2);
	EXPECT_EQ(call_log[1], 2);

	// A refusal with an error stops the walk the same way.
	stopper.result = notifier_from_errno(-ENOMEM);
	reset_log();
	EXPECT_EQ(notifier_to_errno(k.call_all(0, nullptr)), -ENOMEM);
	EXPECT_EQ(call_count, 2);

	k.unreg(&a.nb);
	k.unreg(&stopper.nb);
	k.unreg(&c.nb);
}

KTEST_TABLE(notifier, number_to_call_limits_and_counts, kinds, k)
{
	struct probe a = make_probe(1, 3), b = make_probe(2, 2), c = make_probe(3, 1);

	k.init();
	k.reg(&a.nb);
	k.reg(&b.nb);
	k.reg(&c.nb);
	reset_log();

	int calls = 5; // counts on from what the caller had
	EXPECT_EQ(k.call(0, nullptr, 2, &calls), NOTIFY_OK);
	EXPECT_EQ(calls, 7);
	EXPECT_EQ(call_count, 2);
	EXPECT_EQ(call_log[0], 1);
	EXPECT_EQ(call_log[1], 2);

	reset_log();
	EXPECT_EQ(k.call(0, nullptr, 0, nullptr), NOTIFY_DONE);
	EXPECT_EQ(call_count, 0);

	k.unreg(&a.nb);
	k.unreg(&b.nb);
	k.unreg(&c.nb);
}

KTEST_TABLE(notifier, unregister_of_a_stranger_is_enoent, kinds, k)
{
	struct probe on = make_probe(1, 0), stranger = make_probe(2, 0);

	k.init();
	EXPECT_EQ(k.unreg(&stranger.nb), -ENOENT); // empty chain
	k.reg(&on.nb);
	EXPECT_EQ(k.unreg(&stranger.nb), -ENOENT);
	EXPECT_EQ(k.unreg(&on.nb), 0);
	EXPECT_EQ(k.unreg(&on.nb), -ENOENT); // already gone
}

KTEST_TABLE(notifier, second_registration_is_refused, kinds, k)
{
	struct probe a = make_probe(1, 0), b = make_probe(2, 0);

	k.init();
	k.reg(&a.nb);
	k.reg(&b.nb);
	ktest_capture_start();
	int ret = k.reg(&a.nb);
	ktest_capture_stop();

	EXPECT_EQ(ret, -EEXIST);
	EXPECT_EQ(ktest_capture_count("already registered"), 1);
	// The list is intact: each block once, the walk ends.
	reset_log();
	k.call_all(0, nullptr);
	EXPECT_EQ(call_count, 2);
	k.unreg(&a.nb);
	k.unreg(&b.nb);
	EXPECT_EQ(k.unreg(&a.nb), -ENOENT);
}

namespace {

struct self_removing {
	struct notifier_block nb;
	struct raw_notifier_head *chain;
	int calls;
};

int remove_self(struct notifier_block *nb, unsigned long action, void *data)
{
	auto *s = container_of(nb, struct self_removing, nb);
	s->calls++;
	raw_notifier_chain_unregister(s->chain, nb);
	return NOTIFY_OK;
}

}

KTEST(notifier, callback_may_unregister_itself_mid_walk)
{
	RAW_NOTIFIER_HEAD(chain);
	struct probe before = make_probe(1, 2), after = make_probe(3, 0);
	struct self_removing self = { { remove_self, nullptr, 1 }, &chain, 0 };

	raw_notifier_chain_register(&chain, &after.nb);
	raw_notifier_chain_register(&chain, &self.nb);
	raw_notifier_chain_register(&chain, &before.nb);

	reset_log();
	EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
	EXPECT_EQ(self.calls, 1);
	EXPECT_EQ(call_count, 2);
	EXPECT_EQ(call_log[0], 1);
	EXPECT_EQ(call_log[1], 3);

	// Gone for the next walk.
	reset_log();
	raw_notifier_call_chain(&chain, 0, nullptr);
	EXPECT_EQ(self.calls, 1);
	EXPECT_EQ(call_count, 2);
	EXPECT_EQ(raw_notifier_chain_unregister(&chain, &self.nb), -ENOENT);
}

/* While booting the blocking and SRCU chains skip their locks; the list work is the same. */
static const chain_kind *const early_kinds[] = { &kinds[1], &kinds[3] };

KTEST_TABLE(notifier, early_boot_registration, early_kinds, k)
{
	struct probe low = make_probe(1, 0), high = make_probe(2, 5);
	enum system_states saved = system_state;

	k->init();
	system_state = SYSTEM_BOOTING;
	int reg_low = k->reg(&low.nb), reg_high = k->reg(&high.nb);
	ktest_capture_start();
	int reg_again = k->reg(&low.nb);
	ktest_capture_stop();
	int unreg_high = k->unreg(&high.nb), unreg_stranger = k->unreg(&high.nb);
	system_state = saved;

	EXPECT_EQ(reg_low, 0);
	EXPECT_EQ(reg_high, 0);
	EXPECT_EQ(reg_again, -EEXIST);
	EXPECT_EQ(unreg_high, 0);
	EXPECT_EQ(unreg_stranger, -ENOENT);
	reset_log();
	EXPECT_EQ(k->call_all(0, nullptr), NOTIFY_OK);
	EXPECT_EQ(call_count, 1);
	EXPECT_EQ(call_log[0], 1);
	EXPECT_EQ(k->unreg(&low.nb), 0);
}

KTEST(notifier, cond_register_adds_a_block_once)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	struct probe a = make_probe(1, 0);

	EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
	EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
	reset_log();
	blocking_notifier_call_chain(&chain, 0, nullptr);
	EXPECT_EQ(call_count, 1);
	EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.nb), 0);
	EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.nb), -ENOENT);
}

static const struct {
	int err;
	int result;
} errno_cases[] = {
	{ -ENOMEM, 0x800d },
	{ -EPERM, 0x8002 },
	{ -EINVAL, 0x8017 },
	{ -EBUSY, 0x8011 },
	{ 0, NOTIFY_OK },
};

KTEST_TABLE(notifier, errno_round_trip, errno_cases, c)
{
	EXPECT_EQ(notifier_from_errno(c.err), c.result);
	EXPECT_EQ(notifier_to_errno(c.result), c.err);
}

KTEST(notifier, plain_results_carry_no_error)
{
	EXPECT_EQ(notifier_to_errno(NOTIFY_DONE), 0);
	EXPECT_EQ(notifier_to_errno(NOTIFY_OK), 0);
	EXPECT_EQ(notifier_to_errno(NOTIFY_STOP), 0);
	EXPECT_EQ(notifier_to_errno(NOTIFY_STOP_MASK), 0);
}

namespace {

struct die_args seen;

int claim_oops(struct notifier_block *nb, unsigned long action, void *data)
{
	if (action != DIE_OOPS)
		return NOTIFY_DONE;
	seen = *static_cast<struct die_args *>(data);
	return NOTIFY_STOP;
}

}

KTEST(notifier, die_chain_hands_over_the_oops_and_may_claim_it)
{
	struct notifier_block nb = { claim_oops, nullptr, 0 };
	struct pt_regs regs;

	EXPECT_EQ(notify_die(DIE_OOPS, "unclaimed", &regs, 0, 0, SIGSEGV), NOTIFY_DONE);

	ASSERT_EQ(register_die_notifier(&nb), 0);
	memset(&seen, 0, sizeof(seen));
	int ret = notify_die(DIE_OOPS, "Oops - test", &regs, 0x96000045, 13, SIGSEGV);
	EXPECT_EQ(unregister_die_notifier(&nb), 0);

	EXPECT_EQ(ret, NOTIFY_STOP);
	EXPECT_TRUE(seen.regs == &regs);
	EXPECT_STREQ(seen.str, "Oops - test");
	EXPECT_EQ(seen.err, 0x96000045L);
	EXPECT_EQ(seen.trapnr, 13);
	EXPECT_EQ(seen.signr, SIGSEGV);

	EXPECT_EQ(notify_die(DIE_OOPS, "gone", &regs, 0, 0, SIGSEGV), NOTIFY_DONE);
	EXPECT_EQ(unregister_die_notifier(&nb), -ENOENT);
}

namespace {

int claim_everything(struct notifier_block *, unsigned long, void *)
{
	return NOTIFY_STOP;
}

/* What die changes for good, put back however the case ends. */
struct oops_state {
	unsigned long taint = tainted_mask;
	int loglevel = console_loglevel;
	int on_oops = panic_on_oops;

	~oops_state()
	{
		tainted_mask = taint;
		console_loglevel = loglevel;
		panic_on_oops = on_oops;
	}
};

}

/*
 * A claimed oops is still counted, tainted and closed with its end marker,
 * but prints no registers or code and does not end the task: this test
 * only goes on because die returned.
 */
KTEST(notifier, claimed_oops_skips_the_report_and_the_exit)
{
	struct notifier_block nb = { claim_everything, nullptr, 0 };
	struct pt_regs regs;
	oops_state saved;

	memset(&regs, 0, sizeof(regs));
	panic_on_oops = 0;
	ASSERT_EQ(register_die_notifier(&nb), 0);
	ktest_capture_start();
	die("ktest claimed", &regs, 0x2a);
	ktest_capture_stop();
	bool tainted = test_taint(TAINT_DIE);
	EXPECT_EQ(unregister_die_notifier(&nb), 0);

	EXPECT_EQ(ktest_capture_count("Internal error: ktest claimed: 2a [#"), 1);
	EXPECT_EQ(ktest_capture_count("---[ end trace "), 1);
	EXPECT_EQ(ktest_capture_count("Call trace:"), 0);
	EXPECT_EQ(ktest_capture_count("Code: "), 0);
	EXPECT_TRUE(tainted);
}

KTEST(notifier, panic_list_takes_registrations)
{
	struct probe p = make_probe(1, 0);

	ASSERT_EQ(atomic_notifier_chain_register(&panic_notifier_list, &p.nb), 0);
	EXPECT_EQ(atomic_notifier_chain_unregister(&panic_notifier_list, &p.nb), 0);
}
