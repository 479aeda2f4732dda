/*
 * Affinity: what the chip is asked and what the line remembers, the
 * choice made when a line starts, hints, managed descriptors, who may
 * change a line's affinity, and the controller-state look-ups.
 */
#include "irq_fixture.h"
#include "../internals.h"

#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/timer.h>

static irqreturn_t affinity_test_handler(int irq, void *dev_id)
{
	return IRQ_HANDLED;
}

static int aff_cookie;

struct affinity_line : managed_line {
	using managed_line::managed_line;
	const struct cpumask *affinity() const { return desc()->irq_common_data.affinity; }
};

static const struct set_case {
	int chip_result;
	int result;
	bool copied; /* the line remembers the new mask */
} set_cases[] = {
	{ IRQ_SET_MASK_OK, 0, true },
	{ IRQ_SET_MASK_OK_DONE, 0, true },
	/* The chip stored a mask of its own choosing. */
	{ IRQ_SET_MASK_OK_NOCOPY, 0, false },
	{ -ENOSPC, -ENOSPC, false },
};

KTEST_TABLE(irq_affinity, set_affinity_keeps_what_the_chip_accepted, set_cases, c)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	unsigned int cpu = smp_processor_id();
	if (nr_cpu_ids < 2)
		return ktest_skip(t, "needs a second CPU id (--smp 2)");
	ASSERT_TRUE(cpumask_weight(l.affinity()) > 1);

	managing_state.affinity_result = c.chip_result;
	ktest_capture_start();
	EXPECT_EQ(irq_set_affinity(l.irq(), cpumask_of(cpu)), c.result);
	ktest_capture_stop();
	EXPECT_TRUE(cpumask_equal(&managing_state.last_affinity, cpumask_of(cpu)));
	EXPECT_EQ(cpumask_equal(l.affinity(), cpumask_of(cpu)), c.copied);
	EXPECT_TRUE(irqd_affinity_was_set(&l.desc()->irq_data));
}

KTEST(irq_affinity, set_affinity_needs_a_chip_that_can)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	l.chip.irq_set_affinity = nullptr;
	EXPECT_EQ(irq_set_affinity(l.irq(), cpumask_of(smp_processor_id())), -EINVAL);
	EXPECT_EQ(irq_force_affinity(l.irq(), cpumask_of(smp_processor_id())), -EINVAL);
	EXPECT_EQ(irq_set_affinity(static_cast<unsigned int>(IRQ_BITMAP_BITS - 1),
				   cpumask_of(0)),
		  -EINVAL);
}

enum preset { NOT_SET, THIS_CPU, OFFLINE_CPU };
static const preset preset_cases[] = { NOT_SET, THIS_CPU, OFFLINE_CPU };

KTEST_TABLE(irq_affinity, start_up_keeps_a_chosen_affinity_while_it_can_be_served, preset_cases,
	    p)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	struct cpumask fallback;
	cpumask_and(&fallback, irq_default_affinity, cpu_online_mask);

	unsigned int cpu = smp_processor_id();
	if (p == OFFLINE_CPU) {
		cpu = cpumask_first_zero(cpu_online_mask);
		if (cpu >= nr_cpu_ids) {
			ktest_skip(t, "every CPU is online");
			return;
		}
	}
	if (p != NOT_SET)
		ASSERT_EQ(irq_set_affinity(l.irq(), cpumask_of(cpu)), 0);

	ASSERT_EQ(request_irq(l.irq(), affinity_test_handler, 0, "aff", &aff_cookie), 0);
	// A mask without an online CPU is forgotten, so nothing is lost to it.
	const struct cpumask *expected = p == THIS_CPU ? cpumask_of(cpu) : &fallback;
	EXPECT_TRUE(cpumask_equal(&managing_state.last_affinity, expected));
	EXPECT_TRUE(cpumask_equal(l.affinity(), expected));
	EXPECT_EQ(irqd_affinity_was_set(&l.desc()->irq_data), p == THIS_CPU);
	free_irq(l.irq(), &aff_cookie);
}

/* Per-CPU and non-balancing lines are left where the chip put them. */
KTEST(irq_affinity, start_up_leaves_non_balancing_lines_alone)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	ASSERT_EQ(request_irq(l.irq(), affinity_test_handler, IRQR_NOBALANCING, "aff", &aff_cookie),
		  0);
	EXPECT_TRUE(irqd_is_started(&l.desc()->irq_data));
	EXPECT_TRUE(strstr(recording_log.text, "aff") == nullptr);
	free_irq(l.irq(), &aff_cookie);
}

KTEST(irq_affinity, hint_is_applied_and_a_null_hint_leaves_the_affinity)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	unsigned int cpu = smp_processor_id();

	EXPECT_EQ(irq_set_affinity_hint(l.irq(), cpumask_of(cpu)), 0);
	EXPECT_TRUE(racy_read(l.desc()->affinity_hint) == cpumask_of(cpu));
	EXPECT_TRUE(cpumask_equal(l.affinity(), cpumask_of(cpu)));

	recording_log.clear();
	EXPECT_EQ(irq_set_affinity_hint(l.irq(), nullptr), 0);
	EXPECT_TRUE(racy_read(l.desc()->affinity_hint) == nullptr);
	EXPECT_TRUE(cpumask_equal(l.affinity(), cpumask_of(cpu)));
	EXPECT_STREQ(recording_log.text, "");
}

KTEST(irq_affinity, update_desc_only_before_start_and_only_once_managed)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	unsigned int cpu = smp_processor_id();
	struct irq_affinity_desc managed = {};
	cpumask_copy(&managed.mask, cpumask_of(cpu));
	managed.is_managed = 1;

	ASSERT_EQ(irq_update_affinity_desc(l.irq(), &managed), 0);
	struct irq_data *d = &l.desc()->irq_data;
	EXPECT_TRUE(irqd_affinity_is_managed(d));
	EXPECT_TRUE(irqd_is_managed_and_shutdown(d));
	EXPECT_TRUE(cpumask_equal(l.affinity(), cpumask_of(cpu)));
	// The kernel owns a managed line's affinity from now on.
	EXPECT_EQ(irq_update_affinity_desc(l.irq(), &managed), -EBUSY);
	EXPECT_FALSE(irq_can_set_affinity_usr(l.irq()));
	EXPECT_TRUE(irq_can_set_affinity(l.irq()));

	// Started, a managed line is activated and routed to its own CPUs.
	ASSERT_EQ(request_irq(l.irq(), affinity_test_handler, 0, "managed", &aff_cookie), 0);
	EXPECT_TRUE(irqd_is_started(d));
	EXPECT_TRUE(irqd_is_activated(d));
	EXPECT_FALSE(irqd_is_managed_and_shutdown(d));
	EXPECT_TRUE(cpumask_equal(&managing_state.last_affinity, cpumask_of(cpu)));
	free_irq(l.irq(), &aff_cookie);

	affinity_line started;
	ASSERT_TRUE(started.line.ok());
	ASSERT_EQ(request_irq(started.irq(), affinity_test_handler, 0, "aff", &aff_cookie), 0);
	managed.is_managed = 0;
	EXPECT_EQ(irq_update_affinity_desc(started.irq(), &managed), -EBUSY);
	free_irq(started.irq(), &aff_cookie);
}

static const struct can_set_case {
	unsigned int settings;
	bool chip_op;
	int can;
} can_set_cases[] = {
	{ 0, true, 1 },
	{ 0, false, 0 },
	{ IRQ_PER_CPU, true, 0 },
	{ IRQ_NO_BALANCING, true, 0 },
};

KTEST_TABLE(irq_affinity, who_may_set_the_affinity, can_set_cases, c)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	if (!c.chip_op)
		l.chip.irq_set_affinity = nullptr;
	irq_set_status_flags(l.irq(), c.settings);
	EXPECT_EQ(irq_can_set_affinity(l.irq()), c.can);
	EXPECT_EQ(irq_can_set_affinity_usr(l.irq()), c.can != 0);
}

static int notified, released;
static struct cpumask notified_mask;

static void note_affinity(struct irq_affinity_notify *, const cpumask_t *mask)
{
	cpumask_copy(&notified_mask, mask);
	notified++;
}

static void note_release(struct kref *)
{
	released++;
}

/* A change is told from the system workqueue; unregistering drops the last reference once. */
KTEST(irq_affinity, notifier_is_told_the_new_mask)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	struct irq_affinity_notify notify = {};
	notify.notify = note_affinity;
	notify.release = note_release;
	notified = released = 0;
	EXPECT_EQ(irq_set_affinity_notifier(l.irq(), &notify), 0);

	unsigned int cpu = smp_processor_id();
	managing_state.affinity_result = IRQ_SET_MASK_OK;
	EXPECT_EQ(irq_set_affinity(l.irq(), cpumask_of(cpu)), 0);
	for (int i = 0; i < 200 && !READ_ONCE(notified); i++)
		schedule_timeout_uninterruptible(1);
	EXPECT_EQ(notified, 1);
	EXPECT_TRUE(cpumask_equal(&notified_mask, cpumask_of(cpu)));
	EXPECT_EQ(released, 0);

	EXPECT_EQ(irq_set_affinity_notifier(l.irq(), nullptr), 0);
	EXPECT_TRUE(racy_read(l.desc()->affinity_notify) == nullptr);
	EXPECT_EQ(released, 1);
}

static bool parent_active;
static int parent_get_state(struct irq_data *, enum irqchip_irq_state which, bool *state)
{
	*state = which == IRQCHIP_STATE_ACTIVE && parent_active;
	return 0;
}
static int parent_set_state(struct irq_data *, enum irqchip_irq_state which, bool val)
{
	parent_active = val;
	return 0;
}

KTEST(irq_affinity, chip_state_comes_from_the_first_level_that_has_it)
{
	affinity_line l;
	ASSERT_TRUE(l.line.ok());
	bool state = true;
	EXPECT_EQ(irq_get_irqchip_state(l.irq(), IRQCHIP_STATE_ACTIVE, &state), -EINVAL);
	EXPECT_EQ(irq_set_irqchip_state(l.irq(), IRQCHIP_STATE_ACTIVE, true), -EINVAL);
	EXPECT_EQ(irq_set_vcpu_affinity(l.irq(), nullptr), -ENOSYS);

	// A parent level below the line answers for it.
	struct irq_chip parent_chip = recording_chip();
	parent_chip.irq_get_irqchip_state = parent_get_state;
	parent_chip.irq_set_irqchip_state = parent_set_state;
	struct irq_data parent = {};
	parent.chip = &parent_chip;
	parent.common = l.desc()->irq_data.common;
	l.desc()->irq_data.parent_data = &parent;

	EXPECT_EQ(irq_set_irqchip_state(l.irq(), IRQCHIP_STATE_ACTIVE, true), 0);
	EXPECT_EQ(irq_get_irqchip_state(l.irq(), IRQCHIP_STATE_ACTIVE, &state), 0);
	EXPECT_TRUE(state);
	EXPECT_EQ(irq_set_irqchip_state(l.irq(), IRQCHIP_STATE_ACTIVE, false), 0);
	// Waiting for handlers also waits for the chip to finish delivering.
	synchronize_irq(l.irq());
	EXPECT_EQ(irq_get_irqchip_state(l.irq(), IRQCHIP_STATE_ACTIVE, &state), 0);
	EXPECT_FALSE(state);
	l.desc()->irq_data.parent_data = nullptr;
}
