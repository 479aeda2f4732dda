/*
 * Interrupt descriptors: number allocation and its limits, look-ups of
 * numbers that have no descriptor, and what the root entry counts as an
 * error.
 */
#include "irq_fixture.h"
#include "../internals.h"

#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>

KTEST(irq_desc, fixed_number_and_range_errors)
{
	int base = irq_alloc_descs(-1, 1, 2, -1);
	ASSERT_TRUE(base > 0);
	unsigned int b = static_cast<unsigned int>(base);

	// An occupied number is refused whatever the range asked for.
	EXPECT_EQ(irq_alloc_descs(base, b, 1, -1), -EEXIST);
	EXPECT_EQ(irq_alloc_descs(base + 1, b, 1, -1), -EEXIST);
	EXPECT_EQ(irq_alloc_descs(base, b + 1, 1, -1), -EINVAL);
	EXPECT_EQ(irq_alloc_descs(-1, 1, 0, -1), -EINVAL);

	struct irq_desc *desc = irq_to_desc(b);
	ASSERT_TRUE(desc != nullptr);
	EXPECT_TRUE(desc->irq_data.chip == &no_irq_chip);
	EXPECT_TRUE(desc->handle_irq == handle_bad_irq);
	EXPECT_EQ(racy_read(desc->depth), 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data));
	EXPECT_TRUE(desc->irq_data.common == &desc->irq_common_data);
	EXPECT_EQ(irq_get_next_irq(b), b);

	irq_free_descs(b, 2);
	EXPECT_TRUE(irq_to_desc(b) == nullptr);
	EXPECT_TRUE(irq_to_desc(b + 1) == nullptr);
	// Freed numbers are handed out again.
	EXPECT_EQ(irq_alloc_descs(base, b, 2, -1), base);
	irq_free_descs(b, 2);
}

KTEST(irq_desc, range_past_the_limit_leaves_nr_irqs_alone)
{
	int saved = nr_irqs;
	int last = IRQ_BITMAP_BITS - 2;
	ASSERT_TRUE(irq_to_desc(static_cast<unsigned int>(last)) == nullptr);

	EXPECT_EQ(irq_alloc_descs(-1, static_cast<unsigned int>(last), 3, -1), -ENOMEM);
	EXPECT_EQ(nr_irqs, saved);
	EXPECT_LT(irq_alloc_descs(last, static_cast<unsigned int>(last), 3, -1), 0);
	EXPECT_EQ(nr_irqs, saved);

	// The last range that fits raises nr_irqs to the limit.
	EXPECT_EQ(irq_alloc_descs(last, static_cast<unsigned int>(last), 2, -1), last);
	EXPECT_EQ(nr_irqs, IRQ_BITMAP_BITS);
	irq_free_descs(static_cast<unsigned int>(last), 2);
	EXPECT_TRUE(irq_to_desc(static_cast<unsigned int>(last)) == nullptr);
	// Only this test grows the space this far; give later tests the usual one.
	nr_irqs = saved;
}

KTEST(irq_desc, affinity_with_an_empty_mask_fails_the_whole_call)
{
	auto *aff = static_cast<struct irq_affinity_desc *>(
		kcalloc(2, sizeof(struct irq_affinity_desc), GFP_KERNEL));
	ASSERT_TRUE(aff != nullptr);
	cpumask_set_cpu(0, &aff[0].mask);
	aff[0].is_managed = 1;

	int first = irq_alloc_descs(-1, 1, 1, -1);
	ASSERT_TRUE(first > 0);
	irq_free_descs(static_cast<unsigned int>(first), 1);

	EXPECT_EQ(__irq_alloc_descs(-1, 1, 2, -1, nullptr, aff), -EINVAL);
	EXPECT_TRUE(irq_to_desc(static_cast<unsigned int>(first)) == nullptr);

	cpumask_set_cpu(0, &aff[1].mask);
	int base = __irq_alloc_descs(-1, 1, 2, -1, nullptr, aff);
	ASSERT_TRUE(base > 0);
	struct irq_data *d = irq_get_irq_data(static_cast<unsigned int>(base));
	EXPECT_TRUE(irqd_affinity_is_managed(d) && irqd_is_managed_and_shutdown(d));
	EXPECT_TRUE(cpumask_equal(irq_data_get_affinity_mask(d), &aff[0].mask));
	EXPECT_FALSE(irqd_affinity_is_managed(irq_get_irq_data(static_cast<unsigned int>(base) + 1)));
	irq_free_descs(static_cast<unsigned int>(base), 2);
	kfree(aff);
}

KTEST(irq_desc, handling_a_number_without_descriptor)
{
	unsigned int missing = static_cast<unsigned int>(nr_irqs - 1);
	ASSERT_TRUE(irq_to_desc(missing) == nullptr);
	EXPECT_EQ(generic_handle_irq(missing), -EINVAL);
}

static const struct root_case {
	const char *what;
	bool lookup;
	int hwirq; // -1: a number below nr_irqs without descriptor
} root_cases[] = {
	{ "unmapped hwirq", true, 5 },
	{ "number 0 without lookup", false, 0 },
	{ "number past nr_irqs", false, IRQ_BITMAP_BITS },
	/* Dropping it silently would lose the interrupt without a trace. */
	{ "number without descriptor", false, -1 },
};

KTEST_TABLE(irq_desc, root_entry_counts_lost_interrupts_once, root_cases, c)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 8, nullptr, nullptr);
	ASSERT_TRUE(d != nullptr);
	unsigned int hwirq = c.hwirq < 0 ? static_cast<unsigned int>(nr_irqs - 1)
					 : static_cast<unsigned int>(c.hwirq);

	unsigned long before = irq_err_count;
	unsigned long flags = arch_local_irq_save();
	int ret = __handle_domain_irq(d, hwirq, c.lookup, nullptr);
	arch_local_irq_restore(flags);
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_EQ(irq_err_count, before + 1);
	irq_domain_remove(d);
}

KTEST(irq_desc, root_entry_runs_the_mapped_flow)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 8, nullptr, nullptr);
	ASSERT_TRUE(d != nullptr);
	unsigned int virq = irq_create_mapping(d, 3);
	ASSERT_TRUE(virq != 0);

	unsigned long before = irq_err_count;
	unsigned int count = kstat_irqs(virq);
	unsigned long flags = arch_local_irq_save();
	int ret = __handle_domain_irq(d, 3, true, nullptr);
	arch_local_irq_restore(flags);
	// The new line still has handle_bad_irq, which counts the event as an error.
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(kstat_irqs(virq), count + 1);
	EXPECT_EQ(irq_err_count, before + 1);

	irq_dispose_mapping(virq);
	irq_domain_remove(d);
}

/*
 * The default affinity is the "irqaffinity=" list with the boot CPU added
 * (ktest.expect.irq_default_affinity gives it as a CPU list), or every
 * CPU when the option is absent or refused.
 */
KTEST(irq_desc, default_affinity_follows_the_option)
{
	char want[64], have[64];
	if (!ktest_param("ktest.expect.irq_default_affinity", want, sizeof(want))) {
		if (nr_cpu_ids == 1)
			snprintf(want, sizeof(want), "0");
		else
			snprintf(want, sizeof(want), "0-%u", nr_cpu_ids - 1);
	}
	snprintf(have, sizeof(have), "%*pbl", static_cast<int>(nr_cpu_ids), cpumask_bits(irq_default_affinity));
	EXPECT_STREQ(have, want);
}
