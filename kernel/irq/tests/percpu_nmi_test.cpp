/*
 * Per-CPU lines and NMI lines: which requests they accept, per-CPU
 * enabling, and that nothing is freed while a CPU may still take it.
 */
#include "irq_fixture.h"
#include "../internals.h"

#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/sprintf.h>

static irqreturn_t percpu_test_handler(int irq, void *dev_id)
{
	return IRQ_HANDLED;
}

static int percpu_cookie, other_cookie;

/* A line on a managing chip; per-CPU-devid when asked. */
struct special_line {
	scoped_irq line;
	struct irq_chip chip;

	special_line(bool percpu_devid, unsigned long chip_flags) : chip(managing_chip(chip_flags))
	{
		if (!line.ok())
			return;
		if (percpu_devid) {
			irq_set_percpu_devid(line.irq());
			irq_set_chip_and_handler(line.irq(), &chip, handle_percpu_devid_irq);
		} else {
			irq_set_chip_and_handler(line.irq(), &chip, handle_fasteoi_nmi);
		}
		managing_reset();
	}
	unsigned int irq() const { return line.irq(); }
	struct irq_desc *desc() const { return line.desc(); }
};

static const struct percpu_flags_case {
	unsigned long flags;
	int result;
} percpu_flags_cases[] = {
	{ 0, 0 },
	{ IRQR_TIMER_SET, 0 },
	/* Only the exact timer set is accepted. */
	{ IRQR_TIMER, -EINVAL },
	{ IRQR_TIMER | IRQR_NO_SUSPEND, -EINVAL },
	{ IRQR_TIMER_SET | IRQR_SHARED, -EINVAL },
	{ IRQR_SHARED, -EINVAL },
	{ IRQR_NO_THREAD, -EINVAL },
};

KTEST_TABLE(irq_percpu, request_accepts_no_flags_or_the_timer_set, percpu_flags_cases, c)
{
	special_line l(true, 0);
	ASSERT_TRUE(l.line.ok());
	EXPECT_EQ(__request_percpu_irq(l.irq(), percpu_test_handler, c.flags, "percpu",
				       &percpu_cookie),
		  c.result);
	if (c.result) {
		EXPECT_TRUE(racy_read(l.desc()->action) == nullptr);
		return;
	}
	struct irqaction *action = racy_read(l.desc()->action);
	ASSERT_TRUE(action != nullptr);
	EXPECT_EQ(action->flags & (IRQR_PERCPU | IRQR_NO_SUSPEND),
		  static_cast<unsigned int>(IRQR_PERCPU | IRQR_NO_SUSPEND));
	EXPECT_TRUE(action->percpu_dev_id == &percpu_cookie);
	// Requested once for all CPUs, but enabled on none until each asks.
	EXPECT_FALSE(irqd_is_started(&l.desc()->irq_data));
	EXPECT_FALSE(irq_percpu_is_enabled(l.irq()));
	free_percpu_irq(l.irq(), &percpu_cookie);
	EXPECT_TRUE(racy_read(l.desc()->action) == nullptr);
}

KTEST(irq_percpu, request_needs_a_cookie_a_handler_and_a_percpu_line)
{
	special_line percpu(true, 0);
	special_line plain(false, 0);
	ASSERT_TRUE(percpu.line.ok() && plain.line.ok());
	EXPECT_EQ(request_percpu_irq(percpu.irq(), percpu_test_handler, "p", nullptr), -EINVAL);
	EXPECT_EQ(request_percpu_irq(percpu.irq(), nullptr, "p", &percpu_cookie), -EINVAL);
	EXPECT_EQ(request_percpu_irq(plain.irq(), percpu_test_handler, "p", &percpu_cookie),
		  -EINVAL);
	// And the ordinary request keeps off per-CPU lines.
	ktest_capture_start();
	EXPECT_EQ(request_irq(percpu.irq(), percpu_test_handler, 0, "p", &percpu_cookie), -EINVAL);
	ktest_capture_stop();
	EXPECT_TRUE(racy_read(percpu.desc()->action) == nullptr && racy_read(plain.desc()->action) == nullptr);
}

enum enabled_on { THIS_CPU, OTHER_CPU };
static const enabled_on enabled_cases[] = { THIS_CPU, OTHER_CPU };

KTEST_TABLE(irq_percpu, free_while_enabled_on_a_cpu_warns_and_frees_nothing, enabled_cases, where)
{
	special_line l(true, 0);
	ASSERT_TRUE(l.line.ok());
	ASSERT_EQ(request_percpu_irq(l.irq(), percpu_test_handler, "percpu", &percpu_cookie), 0);
	struct irq_desc *desc = l.desc();

	unsigned int cpu = smp_processor_id();
	if (where == THIS_CPU) {
		enable_percpu_irq(l.irq(), IRQ_TYPE_NONE);
		EXPECT_TRUE(irq_percpu_is_enabled(l.irq()));
	} else {
		if (nr_cpu_ids < 2) {
			ktest_skip(t, "one CPU");
			free_percpu_irq(l.irq(), &percpu_cookie);
			return;
		}
		// Another CPU's enable touches only its own bit.
		cpu = cpu == 0 ? 1 : 0;
		cpumask_set_cpu(cpu, desc->percpu_enabled);
		EXPECT_FALSE(irq_percpu_is_enabled(l.irq()));
	}

	char msg[64];
	snprintf(msg, sizeof(msg), "percpu IRQ %u still enabled on CPU%u!", l.irq(), cpu);
	ktest_capture_start();
	free_percpu_irq(l.irq(), &percpu_cookie);
	EXPECT_EQ(ktest_capture_count(msg), 1);
	ktest_capture_stop();
	EXPECT_TRUE(racy_read(desc->action) != nullptr);

	if (where == THIS_CPU)
		disable_percpu_irq(l.irq());
	else
		cpumask_clear_cpu(cpu, desc->percpu_enabled);
	free_percpu_irq(l.irq(), &percpu_cookie);
	EXPECT_TRUE(racy_read(desc->action) == nullptr);
}

KTEST(irq_percpu, free_with_another_cookie_warns)
{
	special_line l(true, 0);
	ASSERT_TRUE(l.line.ok());
	ASSERT_EQ(request_percpu_irq(l.irq(), percpu_test_handler, "percpu", &percpu_cookie), 0);
	char msg[64];
	snprintf(msg, sizeof(msg), "Trying to free already-free IRQ %u", l.irq());
	ktest_capture_start();
	free_percpu_irq(l.irq(), &other_cookie);
	EXPECT_EQ(ktest_capture_count(msg), 1);
	ktest_capture_stop();
	EXPECT_TRUE(racy_read(l.desc()->action) != nullptr);
	free_percpu_irq(l.irq(), &percpu_cookie);
}

static const struct enable_type_case {
	unsigned int type;
	int set_type_result;
	bool enabled;
	unsigned int chip_type;
} enable_type_cases[] = {
	{ IRQ_TYPE_LEVEL_HIGH, IRQ_SET_MASK_OK, true, IRQ_TYPE_LEVEL_HIGH },
	/* A trigger the chip refuses leaves the line off on this CPU. */
	{ IRQ_TYPE_EDGE_RISING, -EINVAL, false, IRQ_TYPE_EDGE_RISING },
	/* Without a type and without a recorded trigger the chip is not asked. */
	{ IRQ_TYPE_NONE, -EINVAL, true, 0 },
};

KTEST_TABLE(irq_percpu, enable_sets_the_trigger_first, enable_type_cases, c)
{
	special_line l(true, 0);
	ASSERT_TRUE(l.line.ok());
	ASSERT_EQ(request_percpu_irq(l.irq(), percpu_test_handler, "percpu", &percpu_cookie), 0);
	managing_state.set_type_result = c.set_type_result;

	char msg[48];
	snprintf(msg, sizeof(msg), "failed to set type for IRQ%u", l.irq());
	ktest_capture_start();
	enable_percpu_irq(l.irq(), c.type);
	EXPECT_EQ(ktest_capture_count(msg), c.enabled ? 0 : 1);
	ktest_capture_stop();
	EXPECT_EQ(irq_percpu_is_enabled(l.irq()), c.enabled);
	EXPECT_EQ(managing_state.last_type, c.chip_type);
	disable_percpu_irq(l.irq());
	free_percpu_irq(l.irq(), &percpu_cookie);
}

static const struct nmi_case {
	unsigned long flags;
	bool line_noautoen;
	unsigned long chip_flags;
	bool installs; /* gets as far as claiming the chip's resources */
} nmi_cases[] = {
	/* A line that would start at once cannot become an NMI first. */
	{ IRQR_PERCPU, false, IRQCHIP_SUPPORTS_NMI, false },
	{ IRQR_PERCPU, true, IRQCHIP_SUPPORTS_NMI, true },
	{ IRQR_PERCPU | IRQR_NO_AUTOEN, false, IRQCHIP_SUPPORTS_NMI, true },
	{ IRQR_NO_AUTOEN, false, IRQCHIP_SUPPORTS_NMI, false },
	{ IRQR_PERCPU | IRQR_NO_AUTOEN | IRQR_SHARED, false, IRQCHIP_SUPPORTS_NMI, false },
	{ IRQR_PERCPU | IRQR_NO_AUTOEN | IRQR_IRQPOLL, false, IRQCHIP_SUPPORTS_NMI, false },
	{ IRQR_PERCPU | IRQR_NO_AUTOEN, false, 0, false },
};

/*
 * The test chip is no GIC, so NMI delivery cannot be set up on it: a
 * request that passes the checks is installed and then taken back whole.
 */
KTEST_TABLE(irq_nmi, request_needs_no_auto_enable_and_an_nmi_chip, nmi_cases, c)
{
	special_line l(false, c.chip_flags);
	ASSERT_TRUE(l.line.ok());
	if (c.line_noautoen)
		irq_set_status_flags(l.irq(), IRQ_NOAUTOEN);

	EXPECT_EQ(request_nmi(l.irq(), percpu_test_handler, c.flags, "nmi", &percpu_cookie),
		  -EINVAL);
	EXPECT_STREQ(recording_log.text, c.installs ? "req rel" : "");
	struct irq_desc *desc = l.desc();
	EXPECT_TRUE(racy_read(desc->action) == nullptr);
	EXPECT_FALSE(irq_is_nmi(desc));
	EXPECT_FALSE(irqd_is_started(&desc->irq_data));
	EXPECT_FALSE(irqd_is_activated(&desc->irq_data));
}

KTEST(irq_nmi, request_refuses_unconnected_lines_and_missing_handlers)
{
	special_line l(false, IRQCHIP_SUPPORTS_NMI);
	ASSERT_TRUE(l.line.ok());
	EXPECT_EQ(request_nmi(IRQ_NOTCONNECTED, percpu_test_handler,
			      IRQR_PERCPU | IRQR_NO_AUTOEN, "nmi", nullptr),
		  -ENOTCONN);
	EXPECT_EQ(request_nmi(l.irq(), nullptr, IRQR_PERCPU | IRQR_NO_AUTOEN, "nmi", nullptr),
		  -EINVAL);
}

KTEST(irq_nmi, percpu_nmi_is_one_per_line_and_needs_delivery_per_cpu)
{
	special_line l(true, IRQCHIP_SUPPORTS_NMI);
	ASSERT_TRUE(l.line.ok());
	struct irq_desc *desc = l.desc();

	char msg[80];
	snprintf(msg, sizeof(msg), "prepare_percpu_nmi called for a non-NMI interrupt: irq %u",
		 l.irq());
	ktest_capture_start();
	EXPECT_EQ(prepare_percpu_nmi(l.irq()), -EINVAL);
	EXPECT_EQ(ktest_capture_count(msg), 1);
	ktest_capture_stop();

	ASSERT_EQ(request_percpu_nmi(l.irq(), percpu_test_handler, "pnmi", &percpu_cookie), 0);
	EXPECT_TRUE(irq_is_nmi(desc));
	EXPECT_EQ(racy_read(desc->action)->flags & (IRQR_PERCPU | IRQR_NO_THREAD | IRQR_NOBALANCING),
		  static_cast<unsigned int>(IRQR_PERCPU | IRQR_NO_THREAD | IRQR_NOBALANCING));
	EXPECT_EQ(request_percpu_nmi(l.irq(), percpu_test_handler, "pnmi", &other_cookie),
		  -EINVAL);

	snprintf(msg, sizeof(msg), "genirq: Failed to setup NMI delivery: irq %u", l.irq());
	ktest_capture_start();
	EXPECT_EQ(prepare_percpu_nmi(l.irq()), -EINVAL);
	EXPECT_EQ(ktest_capture_count(msg), 1);
	ktest_capture_stop();

	free_percpu_nmi(l.irq(), &percpu_cookie);
	EXPECT_TRUE(racy_read(desc->action) == nullptr);
	EXPECT_FALSE(irq_is_nmi(desc));
}

KTEST(irq_nmi, percpu_nmi_needs_a_line_that_starts_off)
{
	special_line l(true, IRQCHIP_SUPPORTS_NMI);
	special_line plain_chip(true, 0);
	ASSERT_TRUE(l.line.ok() && plain_chip.line.ok());
	irq_clear_status_flags(l.irq(), IRQ_NOAUTOEN);
	EXPECT_EQ(request_percpu_nmi(l.irq(), percpu_test_handler, "pnmi", &percpu_cookie), -EINVAL);
	EXPECT_EQ(request_percpu_nmi(plain_chip.irq(), percpu_test_handler, "pnmi", &percpu_cookie),
		  -EINVAL);
	EXPECT_EQ(request_percpu_nmi(plain_chip.irq(), nullptr, "pnmi", &percpu_cookie), -EINVAL);
}

KTEST(irq_nmi, freeing_a_line_that_is_no_nmi_frees_nothing)
{
	special_line l(false, IRQCHIP_SUPPORTS_NMI);
	ASSERT_TRUE(l.line.ok());
	ASSERT_EQ(request_irq(l.irq(), percpu_test_handler, 0, "plain", &percpu_cookie), 0);
	ktest_capture_start();
	EXPECT_TRUE(free_nmi(l.irq(), &percpu_cookie) == nullptr);
	ktest_capture_stop();
	EXPECT_TRUE(racy_read(l.desc()->action) != nullptr);
	EXPECT_STREQ(free_irq(l.irq(), &percpu_cookie), "plain");
}
