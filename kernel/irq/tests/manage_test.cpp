/*
 * Installing and removing handlers: the sharing, trigger and oneshot
 * rules, the argument checks, freeing, nested disable and enable, and
 * wake-up sources.
 */
#include "irq_fixture.h"
#include "../internals.h"

#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sprintf.h>

managing_chip_state managing_state;

static int hard_calls;
static irqreturn_t hard_handler(int irq, void *dev_id)
{
	hard_calls++;
	return IRQ_HANDLED;
}

static irqreturn_t thread_handler(int irq, void *dev_id)
{
	return IRQ_HANDLED;
}

/* A managed line that also counts its actions. */
struct request_line : managed_line {
	using managed_line::managed_line;
	unsigned int nr_actions() const
	{
		unsigned int n = 0;
		for (struct irqaction *a = racy_read(desc()->action); a; a = a->next)
			n++;
		return n;
	}
};

static int dev_a, dev_b;

/* How often the chip was asked for op, and whether it was the last thing asked. */
static int count_ops(const char *op)
{
	int n = 0;
	size_t len = strlen(op);
	for (const char *p = recording_log.text; (p = strstr(p, op)); p += len)
		n++;
	return n;
}

static bool ends_with_op(const char *op)
{
	size_t len = strlen(recording_log.text), oplen = strlen(op);
	return len >= oplen && !strcmp(recording_log.text + len - oplen, op);
}

static const struct share_case {
	unsigned long first, second;
	int result;
	int mismatch_messages;
} share_cases[] = {
	{ IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, 0, 0 },
	/* Both must agree to share. */
	{ IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, IRQ_TYPE_LEVEL_HIGH, -EBUSY, 1 },
	{ IRQ_TYPE_LEVEL_HIGH, IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, -EBUSY, 1 },
	/* A sharer cannot change the line's trigger or its oneshot mode. */
	{ IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, IRQR_SHARED | IRQ_TYPE_EDGE_RISING, -EBUSY, 1 },
	{ IRQR_SHARED | IRQR_ONESHOT | IRQ_TYPE_LEVEL_HIGH, IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, -EBUSY, 1 },
	/* A second request without a trigger takes the line's. */
	{ IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, IRQR_SHARED, 0, 0 },
	/* A probing driver is refused without a report. */
	{ IRQ_TYPE_LEVEL_HIGH, IRQR_SHARED | IRQR_PROBE_SHARED | IRQ_TYPE_LEVEL_HIGH, -EBUSY, 0 },
};

KTEST_TABLE(irq_manage, second_request_follows_the_sharing_rules, share_cases, c)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());

	ASSERT_EQ(request_irq(l.irq(), hard_handler, c.first, "first", &dev_a), 0);
	EXPECT_EQ(managing_state.last_type, static_cast<unsigned int>(IRQ_TYPE_LEVEL_HIGH));
	EXPECT_TRUE(irqd_is_started(&l.desc()->irq_data));
	EXPECT_EQ(racy_read(l.desc()->depth), 0u);

	ktest_capture_start();
	EXPECT_EQ(request_irq(l.irq(), hard_handler, c.second, "second", &dev_b), c.result);
	EXPECT_EQ(ktest_capture_count("genirq: Flags mismatch irq"), c.mismatch_messages);
	ktest_capture_stop();
	EXPECT_EQ(l.nr_actions(), c.result ? 1u : 2u);
	EXPECT_TRUE(racy_read(l.desc()->action)->dev_id == &dev_a);

	if (!c.result) {
		// A sharer's handler is called once more on its way out, and the
		// line stays up for the one that remains.
		hard_calls = 0;
		EXPECT_STREQ(free_irq(l.irq(), &dev_a), "first");
		EXPECT_EQ(hard_calls, 1);
		EXPECT_TRUE(irqd_is_started(&l.desc()->irq_data));
		EXPECT_TRUE(racy_read(l.desc()->action)->dev_id == &dev_b);
		EXPECT_STREQ(free_irq(l.irq(), &dev_b), "second");
	} else {
		EXPECT_STREQ(free_irq(l.irq(), &dev_a), "first");
	}
	// The last free shuts the line down and gives back its resources once.
	EXPECT_TRUE(racy_read(l.desc()->action) == nullptr);
	EXPECT_FALSE(irqd_is_started(&l.desc()->irq_data));
	EXPECT_FALSE(irqd_is_activated(&l.desc()->irq_data));
	EXPECT_EQ(racy_read(l.desc()->depth), 1u);
	EXPECT_EQ(count_ops("req"), 1);
	EXPECT_EQ(count_ops("rel"), 1);
	EXPECT_TRUE(ends_with_op("rel"));
}

static const struct null_handler_case {
	unsigned long chip_flags;
	unsigned long irqflags;
	int result;
	int messages;
} null_handler_cases[] = {
	/* The line would fire again before the thread silenced the device. */
	{ 0, 0, -EINVAL, 1 },
	/*
	 * Allowed by the rules, but the handler thread cannot be made yet:
	 * refused rather than installed with a thread function that never runs.
	 */
	{ 0, IRQR_ONESHOT, -ENOSYS, 0 },
	{ IRQCHIP_ONESHOT_SAFE, 0, -ENOSYS, 0 },
};

KTEST_TABLE(irq_manage, threaded_request_without_primary_handler, null_handler_cases, c)
{
	request_line l(c.chip_flags);
	ASSERT_TRUE(l.line.ok());

	char msg[96];
	snprintf(msg, sizeof(msg),
		 "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %u", l.irq());
	ktest_capture_start();
	EXPECT_EQ(request_threaded_irq(l.irq(), nullptr, thread_handler, c.irqflags, "threaded",
				       &dev_a),
		  c.result);
	EXPECT_EQ(ktest_capture_count(msg), c.messages);
	ktest_capture_stop();
	// Nothing stays behind: no action, the resources given back, the line off.
	EXPECT_TRUE(racy_read(l.desc()->action) == nullptr);
	EXPECT_STREQ(recording_log.text, "req rel");
	EXPECT_FALSE(irqd_is_started(&l.desc()->irq_data));
}

KTEST(irq_manage, threaded_handler_beside_a_primary_is_refused_too)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	EXPECT_EQ(request_threaded_irq(l.irq(), hard_handler, thread_handler, IRQR_ONESHOT,
				       "threaded", &dev_a),
		  -ENOSYS);
	EXPECT_TRUE(racy_read(l.desc()->action) == nullptr);
}

enum line_kind { REQUESTABLE, NO_REQUEST, NO_CHIP, PERCPU_DEVID };

static const struct arg_case {
	bool not_connected;
	line_kind line;
	bool handler;
	unsigned long flags;
	bool dev_id;
	int result;
} arg_cases[] = {
	{ true, REQUESTABLE, true, 0, true, -ENOTCONN },
	{ false, REQUESTABLE, true, IRQR_SHARED, false, -EINVAL },
	{ false, REQUESTABLE, true, IRQR_SHARED | IRQR_NO_AUTOEN, true, -EINVAL },
	{ false, REQUESTABLE, true, IRQR_COND_SUSPEND, true, -EINVAL },
	{ false, REQUESTABLE, true, IRQR_SHARED | IRQR_COND_SUSPEND | IRQR_NO_SUSPEND, true, -EINVAL },
	{ false, REQUESTABLE, false, 0, true, -EINVAL },
	{ false, NO_REQUEST, true, 0, true, -EINVAL },
	{ false, NO_CHIP, true, 0, true, -ENOSYS },
	{ false, PERCPU_DEVID, true, 0, true, -EINVAL },
	{ false, REQUESTABLE, true, IRQR_SHARED | IRQR_COND_SUSPEND, true, 0 },
};

KTEST_TABLE(irq_manage, request_refuses_bad_arguments_and_lines, arg_cases, c)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	if (c.line == NO_REQUEST)
		irq_set_status_flags(l.irq(), IRQ_NOREQUEST);
	if (c.line == NO_CHIP)
		irq_set_chip(l.irq(), nullptr);
	if (c.line == PERCPU_DEVID)
		ASSERT_EQ(irq_set_percpu_devid(l.irq()), 0);

	unsigned int irq = c.not_connected ? IRQ_NOTCONNECTED : l.irq();
	ktest_capture_start();
	EXPECT_EQ(request_irq(irq, c.handler ? hard_handler : nullptr, c.flags, "dev",
			      c.dev_id ? &dev_a : nullptr),
		  c.result);
	ktest_capture_stop();
	EXPECT_EQ(l.nr_actions(), c.result ? 0u : 1u);
	if (!c.result)
		free_irq(l.irq(), &dev_a);
}

KTEST(irq_manage, freeing_an_unknown_cookie_warns_and_keeps_the_line)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	ASSERT_EQ(request_irq(l.irq(), hard_handler, IRQR_SHARED, "dev", &dev_a), 0);

	char msg[64];
	snprintf(msg, sizeof(msg), "Trying to free already-free IRQ %u", l.irq());
	ktest_capture_start();
	EXPECT_TRUE(free_irq(l.irq(), &dev_b) == nullptr);
	EXPECT_EQ(ktest_capture_count(msg), 1);
	ktest_capture_stop();
	EXPECT_EQ(l.nr_actions(), 1u);
	EXPECT_TRUE(irqd_is_started(&l.desc()->irq_data));

	EXPECT_STREQ(free_irq(l.irq(), &dev_a), "dev");
	ktest_capture_start();
	EXPECT_TRUE(free_irq(l.irq(), &dev_a) == nullptr);
	EXPECT_EQ(ktest_capture_count(msg), 1);
	ktest_capture_stop();
}

KTEST(irq_manage, each_oneshot_sharer_gets_its_own_bit_and_the_65th_is_refused)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	static char cookies[65];
	const unsigned long flags = IRQR_SHARED | IRQR_ONESHOT | IRQ_TYPE_LEVEL_HIGH;

	for (int i = 0; i < 64; i++)
		ASSERT_EQ(request_irq(l.irq(), hard_handler, flags, "oneshot", &cookies[i]), 0);
	unsigned long seen = 0;
	for (struct irqaction *a = racy_read(l.desc()->action); a; a = a->next) {
		EXPECT_EQ(__builtin_popcountl(a->thread_mask), 1);
		EXPECT_FALSE(seen & a->thread_mask);
		seen |= a->thread_mask;
	}
	EXPECT_EQ(seen, ~0UL);
	EXPECT_TRUE(racy_read(l.desc()->istate) & IRQS_ONESHOT);
	EXPECT_EQ(request_irq(l.irq(), hard_handler, flags, "oneshot", &cookies[64]), -EBUSY);

	// A freed bit is handed out again.
	EXPECT_STREQ(free_irq(l.irq(), &cookies[10]), "oneshot");
	EXPECT_EQ(request_irq(l.irq(), hard_handler, flags, "oneshot", &cookies[64]), 0);
	for (int i = 0; i < 65; i++)
		if (i != 10)
			free_irq(l.irq(), &cookies[i]);
	EXPECT_TRUE(racy_read(l.desc()->action) == nullptr);
}

KTEST(irq_manage, new_sharer_reenables_a_line_the_spurious_detector_disabled)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	ASSERT_EQ(request_irq(l.irq(), hard_handler, IRQR_SHARED, "a", &dev_a), 0);
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(l.irq(), &flags, 0);
	raw_spin_assert_held(&desc->lock);
	desc->istate |= IRQS_SPURIOUS_DISABLED;
	__disable_irq(desc);
	irq_put_desc_unlock(desc, flags);

	ASSERT_EQ(request_irq(l.irq(), hard_handler, IRQR_SHARED, "b", &dev_b), 0);
	EXPECT_FALSE(racy_read(desc->istate) & IRQS_SPURIOUS_DISABLED);
	EXPECT_EQ(racy_read(desc->depth), 0u);
	free_irq(l.irq(), &dev_b);
	free_irq(l.irq(), &dev_a);
}

KTEST(irq_manage, disable_and_enable_nest_and_start_a_line_requested_off)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	struct irq_desc *desc = l.desc();
	ASSERT_EQ(request_irq(l.irq(), hard_handler, IRQR_NO_AUTOEN, "dev", &dev_a), 0);
	EXPECT_FALSE(irqd_is_started(&desc->irq_data));
	EXPECT_TRUE(irqd_is_activated(&desc->irq_data));
	EXPECT_EQ(racy_read(desc->depth), 1u);

	enable_irq(l.irq());
	EXPECT_TRUE(irqd_is_started(&desc->irq_data));
	EXPECT_EQ(racy_read(desc->depth), 0u);

	disable_irq(l.irq());
	disable_irq_nosync(l.irq());
	EXPECT_EQ(racy_read(desc->depth), 2u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	enable_irq(l.irq());
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	enable_irq(l.irq());
	EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(racy_read(desc->depth), 0u);

	char msg[48];
	snprintf(msg, sizeof(msg), "Unbalanced enable for IRQ %u", l.irq());
	ktest_capture_start();
	enable_irq(l.irq());
	EXPECT_EQ(ktest_capture_count(msg), 1);
	ktest_capture_stop();
	EXPECT_EQ(racy_read(desc->depth), 0u);
	free_irq(l.irq(), &dev_a);
}

KTEST(irq_manage, wake_enables_nest_and_reach_the_chip_at_the_edges)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	struct irq_desc *desc = l.desc();

	EXPECT_EQ(irq_set_irq_wake(l.irq(), 1), 0);
	EXPECT_EQ(irq_set_irq_wake(l.irq(), 1), 0);
	EXPECT_EQ(irq_set_irq_wake(l.irq(), 0), 0);
	EXPECT_TRUE(irqd_is_wakeup_set(&desc->irq_data));
	EXPECT_EQ(managing_state.wake_calls, 1);
	EXPECT_EQ(irq_set_irq_wake(l.irq(), 0), 0);
	EXPECT_FALSE(irqd_is_wakeup_set(&desc->irq_data));
	EXPECT_EQ(managing_state.wake_calls, 2);

	char msg[48];
	snprintf(msg, sizeof(msg), "Unbalanced IRQ %u wake disable", l.irq());
	ktest_capture_start();
	EXPECT_EQ(irq_set_irq_wake(l.irq(), 0), 0);
	EXPECT_EQ(ktest_capture_count(msg), 1);
	ktest_capture_stop();
	EXPECT_EQ(managing_state.wake_calls, 2);

	// A chip that refuses leaves the line as it was.
	managing_state.set_wake_result = -EIO;
	EXPECT_EQ(irq_set_irq_wake(l.irq(), 1), -EIO);
	EXPECT_EQ(racy_read(desc->wake_depth), 0u);
	EXPECT_FALSE(irqd_is_wakeup_set(&desc->irq_data));

	// A chip without the operation cannot wake the system.
	l.chip.irq_set_wake = nullptr;
	EXPECT_EQ(irq_set_irq_wake(l.irq(), 1), -ENXIO);
	l.chip.flags |= IRQCHIP_SKIP_SET_WAKE;
	EXPECT_EQ(irq_set_irq_wake(l.irq(), 1), 0);
	EXPECT_EQ(irq_set_irq_wake(l.irq(), 0), 0);
}

KTEST(irq_manage, can_request_reflects_sharing)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	EXPECT_EQ(can_request_irq(l.irq(), 0), 1);
	ASSERT_EQ(request_irq(l.irq(), hard_handler, IRQR_SHARED, "dev", &dev_a), 0);
	EXPECT_EQ(can_request_irq(l.irq(), IRQR_SHARED), 1);
	EXPECT_EQ(can_request_irq(l.irq(), 0), 0);
	free_irq(l.irq(), &dev_a);
	irq_set_status_flags(l.irq(), IRQ_NOREQUEST);
	EXPECT_EQ(can_request_irq(l.irq(), 0), 0);
}

static int nested_calls;
static irqreturn_t nested_thread_fn(int irq, void *dev_id)
{
	nested_calls++;
	return IRQ_HANDLED;
}

/* A line demultiplexed in its parent's thread runs the handler there, never as a hard handler. */
KTEST(irq_manage, any_context_request_runs_nested_lines_in_the_parent_thread)
{
	request_line plain, nested;
	ASSERT_TRUE(plain.line.ok() && nested.line.ok());
	irq_set_nested_thread(nested.irq(), true);

	EXPECT_EQ(request_any_context_irq(plain.irq(), nested_thread_fn, 0, "plain", &dev_a),
		  IRQC_IS_HARDIRQ);
	EXPECT_EQ(request_any_context_irq(nested.irq(), nested_thread_fn, 0, "nested", &dev_b),
		  IRQC_IS_NESTED);
	EXPECT_TRUE(racy_read(nested.desc()->action)->thread_fn == nested_thread_fn);
	EXPECT_TRUE(racy_read(nested.desc()->action)->thread == nullptr);

	nested_calls = 0;
	handle_nested_irq(nested.irq());
	EXPECT_EQ(nested_calls, 1);
	free_irq(plain.irq(), &dev_a);
	free_irq(nested.irq(), &dev_b);
}

static const struct forced_case {
	unsigned long flags;
	bool has_thread_fn;
	bool threaded; /* forced threading moves the handler into a thread */
} forced_cases[] = {
	{ 0, false, true },
	{ 0, true, true },
	/* Lines that must run in hard interrupt context keep their handler. */
	{ IRQR_NO_THREAD, false, false },
	{ IRQR_PERCPU, false, false },
};

/*
 * With "threadirqs" a handler becomes the thread function of a oneshot
 * action, which is then refused as every threaded request is for now.
 */
KTEST_TABLE(irq_manage, forced_threading_moves_the_handler_into_a_thread, forced_cases, c)
{
	request_line l;
	ASSERT_TRUE(l.line.ok());
	struct irqaction act = {};
	act.handler = hard_handler;
	act.thread_fn = c.has_thread_fn ? thread_handler : nullptr;
	act.flags = static_cast<unsigned int>(c.flags);
	act.name = "forced";
	act.dev_id = &dev_a;

	force_irqthreads = true;
	int ret = setup_irq(l.irq(), &act);
	force_irqthreads = false;

	if (c.threaded) {
		EXPECT_EQ(ret, -ENOSYS);
		EXPECT_TRUE(act.handler == irq_default_primary_handler);
		EXPECT_TRUE(act.thread_fn == hard_handler);
		EXPECT_TRUE(act.flags & IRQR_ONESHOT);
		EXPECT_TRUE(act.secondary == nullptr); // not left behind by the refusal
		EXPECT_TRUE(racy_read(l.desc()->action) == nullptr);
	} else {
		EXPECT_EQ(ret, c.has_thread_fn ? -ENOSYS : 0);
		EXPECT_TRUE(act.handler == hard_handler);
		EXPECT_FALSE(act.flags & IRQR_ONESHOT);
		if (!ret)
			remove_irq(l.irq(), &act);
	}
}
