/*
 * Flow handlers on a recording controller: which chip operations each
 * kind of line gets, lines kept masked for running threads, edges that
 * arrive during their own handling, and the placeholder chip.
 */
#include "irq_fixture.h"
#include "../internals.h"

#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/percpu.h>
#include <tovek/sched.h>
#include <tovek/string.h>

chip_log recording_log;

static int handler_calls;
static unsigned int reenter_irq;

static irqreturn_t count_handler(int irq, void *dev_id)
{
	handler_calls++;
	return IRQ_HANDLED;
}

/*
 * The line fires again while its handler runs, as if on another CPU:
 * the nested flow finds the line in progress.
 */
static irqreturn_t reentering_handler(int irq, void *dev_id)
{
	if (handler_calls++ == 0)
		generic_handle_irq(reenter_irq);
	return IRQ_HANDLED;
}

/* Chip, flow handler and one action; started, so enabled and unmasked. */
static void setup_line(scoped_irq &line, struct irq_chip *chip, irq_flow_handler_t flow,
		       struct irqaction *action)
{
	irq_set_chip_and_handler_name(line.irq(), chip, flow, "test");
	action->irq = line.irq();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(line.irq(), &flags, 0);
	raw_spin_assert_held(&desc->lock);
	desc->action = action;
	irq_activate_and_startup(desc, false);
	irq_put_desc_unlock(desc, flags);
	recording_log.clear();
	handler_calls = 0;
}

/* Stands for a oneshot thread still running (or done, with 0). */
static void set_threads_oneshot(struct irq_desc *desc, unsigned long mask)
{
	raw_spin_lock_irqsave_guard g(&desc->lock);
	desc->threads_oneshot = mask;
}

static const struct oneshot_case {
	unsigned long threads_oneshot;
	const char *ops;
} level_cases[] = {
	/* A oneshot thread still running keeps the line masked for it. */
	{ 1, "mask ack" },
	{ 0, "mask ack unmask" },
};

KTEST_TABLE(irq_flow, level_line_stays_masked_while_its_thread_runs, level_cases, c)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	struct irq_chip chip = recording_chip();
	struct irqaction action = {};
	action.handler = count_handler;
	setup_line(line, &chip, handle_level_irq, &action);

	set_threads_oneshot(line.desc(), c.threads_oneshot);
	EXPECT_EQ(fire(line.irq()), 0);
	EXPECT_EQ(handler_calls, 1);
	EXPECT_STREQ(recording_log.text, c.ops);
	EXPECT_EQ(irqd_irq_masked(&line.desc()->irq_data), c.threads_oneshot != 0);
	set_threads_oneshot(line.desc(), 0);
}

KTEST(irq_flow, edge_during_handling_is_acked_masked_and_replayed)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	struct irq_chip chip = recording_chip();
	struct irqaction action = {};
	action.handler = reentering_handler;
	setup_line(line, &chip, handle_edge_irq, &action);
	reenter_irq = line.irq();

	EXPECT_EQ(fire(line.irq()), 0);
	// First edge acked; the second, seen in progress, is masked and acked;
	// the running CPU unmasks and runs the handler for it.
	EXPECT_STREQ(recording_log.text, "ack mask ack unmask");
	EXPECT_EQ(handler_calls, 2);
	EXPECT_FALSE(racy_read(line.desc()->istate) & IRQS_PENDING);
	EXPECT_FALSE(irqd_irq_masked(&line.desc()->irq_data));
	EXPECT_EQ(kstat_irqs(line.irq()), 1u);
}

static const struct eoi_case {
	unsigned long chip_flags;
	int eois;
} eoi_cases[] = {
	{ 0, 2 },
	/* The event dropped because the line was in progress gets no EOI. */
	{ IRQCHIP_EOI_IF_HANDLED, 1 },
};

KTEST_TABLE(irq_flow, fasteoi_drops_eoi_for_unhandled_event_when_asked, eoi_cases, c)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	struct irq_chip chip = recording_chip(c.chip_flags);
	struct irqaction action = {};
	action.handler = reentering_handler;
	setup_line(line, &chip, handle_fasteoi_irq, &action);
	reenter_irq = line.irq();

	EXPECT_EQ(fire(line.irq()), 0);
	EXPECT_EQ(handler_calls, 1);
	EXPECT_EQ(recording_log.eois, c.eois);
}

static const struct fasteoi_oneshot_case {
	unsigned long chip_flags;
	unsigned long threads_oneshot;
	const char *ops;
} fasteoi_oneshot_cases[] = {
	/* No thread was woken: EOI and unmask at once. */
	{ 0, 0, "mask eoi unmask" },
	/* A thread runs: the line stays masked until it is done. */
	{ 0, 1, "mask eoi" },
	/* And the thread's completion sends the EOI. */
	{ IRQCHIP_EOI_THREADED, 1, "mask" },
};

KTEST_TABLE(irq_flow, fasteoi_oneshot_unmasks_only_without_a_running_thread,
	    fasteoi_oneshot_cases, c)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	struct irq_chip chip = recording_chip(c.chip_flags);
	struct irqaction action = {};
	action.handler = count_handler;
	setup_line(line, &chip, handle_fasteoi_irq, &action);
	{
		raw_spin_lock_irqsave_guard g(&line.desc()->lock);
		line.desc()->istate |= IRQS_ONESHOT;
	}
	set_threads_oneshot(line.desc(), c.threads_oneshot);

	EXPECT_EQ(fire(line.irq()), 0);
	EXPECT_EQ(handler_calls, 1);
	EXPECT_STREQ(recording_log.text, c.ops);
	set_threads_oneshot(line.desc(), 0);
}

KTEST(irq_flow, fasteoi_line_without_action_is_masked_and_pending)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	struct irq_chip chip = recording_chip();
	struct irqaction action = {};
	action.handler = count_handler;
	setup_line(line, &chip, handle_fasteoi_irq, &action);
	set_desc_action(line.desc(), nullptr);

	EXPECT_EQ(fire(line.irq()), 0);
	EXPECT_STREQ(recording_log.text, "mask eoi");
	EXPECT_TRUE(racy_read(line.desc()->istate) & IRQS_PENDING);
}

KTEST(irq_flow, set_chip_null_installs_no_irq_chip)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	struct irq_chip chip = recording_chip();
	EXPECT_EQ(irq_set_chip(line.irq(), &chip), 0);
	EXPECT_TRUE(irq_get_chip(line.irq()) == &chip);
	EXPECT_EQ(irq_set_chip(line.irq(), nullptr), 0);
	EXPECT_TRUE(irq_get_chip(line.irq()) == &no_irq_chip);
	EXPECT_STREQ(irq_get_chip(line.irq())->name, "none");
}

/* Every setter with a result refuses a number without descriptor. */
KTEST(irq_flow, setters_refuse_a_missing_descriptor)
{
	unsigned int missing = static_cast<unsigned int>(IRQ_BITMAP_BITS - 1);
	ASSERT_TRUE(irq_to_desc(missing) == nullptr);
	struct irq_chip chip = recording_chip();
	EXPECT_EQ(irq_set_chip(missing, &chip), -EINVAL);
	EXPECT_EQ(irq_set_handler_data(missing, &chip), -EINVAL);
	EXPECT_EQ(irq_set_chip_data(missing, &chip), -EINVAL);
	EXPECT_EQ(irq_set_irq_type(missing, IRQ_TYPE_LEVEL_HIGH), -EINVAL);
	EXPECT_EQ(irq_set_msi_desc(missing, nullptr), -EINVAL);
	EXPECT_TRUE(irq_get_irq_data(missing) == nullptr);
}

static unsigned int last_type;
static int rec_set_type(struct irq_data *d, unsigned int type)
{
	last_type = type;
	return IRQ_SET_MASK_OK;
}

KTEST(irq_flow, set_type_records_trigger_and_level)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	struct irq_chip chip = recording_chip(IRQCHIP_SET_TYPE_MASKED);
	chip.irq_set_type = rec_set_type;
	struct irqaction action = {};
	action.handler = count_handler;
	setup_line(line, &chip, handle_fasteoi_irq, &action);

	EXPECT_EQ(irq_set_irq_type(line.irq(), IRQ_TYPE_LEVEL_HIGH), 0);
	EXPECT_EQ(last_type, static_cast<unsigned int>(IRQ_TYPE_LEVEL_HIGH));
	EXPECT_EQ(irq_get_trigger_type(line.irq()), static_cast<u32>(IRQ_TYPE_LEVEL_HIGH));
	EXPECT_TRUE(irqd_is_level_type(&line.desc()->irq_data));
	// Masked around the change, unmasked again because the line is enabled.
	EXPECT_STREQ(recording_log.text, "mask unmask");

	EXPECT_EQ(irq_set_irq_type(line.irq(), IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_FALSE(irqd_is_level_type(&line.desc()->irq_data));
}

KTEST(irq_flow, modify_status_cannot_set_probe_type)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	irq_modify_status(line.irq(), 0, IRQ_TYPE_PROBE | IRQ_NOPROBE | IRQ_LEVEL);
	struct irq_desc *desc = line.desc();
	EXPECT_FALSE(racy_read(desc->status_use_accessors) & IRQ_TYPE_PROBE);
	EXPECT_TRUE(racy_read(desc->status_use_accessors) & IRQ_NOPROBE);
	EXPECT_TRUE(irqd_is_level_type(&desc->irq_data));
}

KTEST(irq_flow, chained_handler_on_chipless_line_changes_nothing)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	irq_set_chained_handler(line.irq(), handle_level_irq);
	EXPECT_TRUE(line.desc()->handle_irq == handle_bad_irq);
	EXPECT_TRUE(racy_read(line.desc()->action) == nullptr);

	struct irq_chip chip = recording_chip();
	irq_set_chip(line.irq(), &chip);
	irq_set_chained_handler_and_data(line.irq(), handle_level_irq, &chip);
	EXPECT_TRUE(line.desc()->handle_irq == handle_level_irq);
	EXPECT_TRUE(racy_read(line.desc()->action) == &chained_action);
	EXPECT_TRUE(irq_get_handler_data(line.irq()) == &chip);
	EXPECT_TRUE(irqd_is_started(&line.desc()->irq_data));
	EXPECT_TRUE(racy_read(line.desc()->status_use_accessors) & IRQ_NOREQUEST);
}

static void *seen_dev_id;
static irqreturn_t percpu_handler(int irq, void *dev_id)
{
	seen_dev_id = dev_id;
	return IRQ_HANDLED;
}

KTEST(irq_flow, percpu_devid_line_without_action_is_disabled_on_this_cpu)
{
	scoped_irq line;
	ASSERT_TRUE(line.ok());
	struct irq_chip chip = recording_chip();
	ASSERT_EQ(irq_set_percpu_devid(line.irq()), 0);
	EXPECT_EQ(irq_set_percpu_devid(line.irq()), -EINVAL);
	irq_set_chip_and_handler(line.irq(), &chip, handle_percpu_devid_irq);
	struct irq_desc *desc = line.desc();
	EXPECT_TRUE(irq_is_percpu_devid(line.irq()));

	// With an action, the handler gets this CPU's copy of the cookie.
	static int cookie;
	struct irqaction action = {};
	action.handler = percpu_handler;
	action.percpu_dev_id = &cookie;
	set_desc_action(desc, &action);
	recording_log.clear();
	EXPECT_EQ(fire(line.irq()), 0);
	EXPECT_TRUE(seen_dev_id == this_cpu_ptr(&cookie));
	EXPECT_STREQ(recording_log.text, "ack eoi");

	// Without one, an enabled line is spurious: masked here and forgotten.
	set_desc_action(desc, nullptr);
	unsigned int cpu = smp_processor_id();
	cpumask_set_cpu(cpu, desc->percpu_enabled);
	recording_log.clear();
	EXPECT_EQ(fire(line.irq()), 0);
	EXPECT_STREQ(recording_log.text, "ack mask eoi");
	EXPECT_FALSE(cpumask_test_cpu(static_cast<int>(cpu), desc->percpu_enabled));

	// Per-CPU lines are counted per CPU only.
	EXPECT_EQ(kstat_irqs(line.irq()), 2u);
	EXPECT_EQ(kstat_irqs_cpu(line.irq(), static_cast<int>(cpu)), 2u);
	EXPECT_EQ(desc->tot_count, 0u);
}
