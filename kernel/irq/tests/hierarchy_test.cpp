/*
 * Hierarchical domains: a three-level stack, allocation and its undoing
 * when a level fails, activation order, and pushing and popping levels.
 */
#include "irq_fixture.h"
#include "../internals.h"

#include <tovek/errno.h>
#include <tovek/ktest.h>

/* Each level maps virq N to hwirq 100 + N - base and calls the level below. */
struct stack_level {
	struct irq_domain *domain;
	struct irq_chip chip;
	bool fail_alloc;
	bool fail_activate;
	int activations;
	int deactivations;
};

static int level_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	auto *lvl = static_cast<struct stack_level *>(d->host_data);
	if (lvl->fail_alloc)
		return -ENOMEM;
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 100 + i, &lvl->chip, lvl);
	if (!d->parent)
		return 0;
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	if (ret) // a level undoes its own work before it reports failure
		for (unsigned int i = 0; i < nr; i++)
			irq_domain_reset_irq_data(irq_domain_get_irq_data(d, virq + i));
	return ret;
}

static int level_activate(struct irq_domain *d, struct irq_data *data, bool reserve)
{
	auto *lvl = static_cast<struct stack_level *>(d->host_data);
	if (lvl->fail_activate)
		return -ENOSPC;
	lvl->activations++;
	return 0;
}

static void level_deactivate(struct irq_domain *d, struct irq_data *data)
{
	static_cast<struct stack_level *>(d->host_data)->deactivations++;
}

static const struct irq_domain_ops level_ops = {
	.alloc = level_alloc,
	.free = irq_domain_free_irqs_common,
	.activate = level_activate,
	.deactivate = level_deactivate,
};

/* Three domains: top over mid over root; the root keeps its map in a tree. */
struct three_level_stack {
	struct stack_level root = {}, mid = {}, top = {};
	struct stack_level *const levels[3] = { &top, &mid, &root };

	three_level_stack()
	{
		root.chip = recording_chip();
		mid.chip = recording_chip();
		top.chip = recording_chip();
		root.domain = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &level_ops, &root);
		mid.domain = irq_domain_create_hierarchy(root.domain, 0, 8, nullptr, &level_ops, &mid);
		top.domain = irq_domain_create_hierarchy(mid.domain, 0, 8, nullptr, &level_ops, &top);
	}
	~three_level_stack()
	{
		for (struct stack_level *l : levels)
			if (l->domain)
				irq_domain_remove(l->domain);
	}
	bool ok() const { return root.domain && mid.domain && top.domain; }
};

KTEST(irq_hierarchy, allocation_creates_one_level_per_domain)
{
	three_level_stack s;
	ASSERT_TRUE(s.ok());
	EXPECT_TRUE(irq_domain_is_hierarchy(s.top.domain));

	int base = irq_domain_alloc_irqs(s.top.domain, 4, -1, nullptr);
	ASSERT_TRUE(base > 0);
	unsigned int b = static_cast<unsigned int>(base);
	for (unsigned int i = 0; i < 4; i++) {
		struct irq_data *top = irq_get_irq_data(b + i);
		ASSERT_TRUE(top && top->domain == s.top.domain);
		struct irq_data *mid = top->parent_data;
		ASSERT_TRUE(mid && mid->domain == s.mid.domain);
		struct irq_data *root = mid->parent_data;
		ASSERT_TRUE(root && root->domain == s.root.domain);
		EXPECT_TRUE(root->parent_data == nullptr);
		EXPECT_TRUE(mid->common == top->common && root->common == top->common);
		EXPECT_EQ(root->irq, b + i);
		EXPECT_TRUE(irq_domain_get_irq_data(s.mid.domain, b + i) == mid);
		// Every level can be found from its own hardware number.
		for (struct stack_level *l : s.levels)
			EXPECT_EQ(irq_find_mapping(l->domain, 100 + i), b + i);
		EXPECT_FALSE(racy_read(irq_to_desc(b + i)->status_use_accessors) & IRQ_NOREQUEST);
	}
	for (struct stack_level *l : s.levels)
		EXPECT_EQ(l->domain->mapcount, 4u);

	irq_domain_free_irqs(b, 4);
	for (struct stack_level *l : s.levels) {
		EXPECT_EQ(l->domain->mapcount, 0u);
		EXPECT_EQ(irq_find_mapping(l->domain, 100), 0u);
	}
	EXPECT_TRUE(irq_to_desc(b) == nullptr);
}

static unsigned int first_virq;
static int recording_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	first_virq = virq;
	return level_alloc(d, virq, nr, arg);
}

KTEST(irq_hierarchy, failure_at_the_third_level_leaves_nothing)
{
	three_level_stack s;
	ASSERT_TRUE(s.ok());
	static const struct irq_domain_ops top_ops = {
		.alloc = recording_alloc,
		.free = irq_domain_free_irqs_common,
	};
	s.top.domain->ops = &top_ops;
	s.root.fail_alloc = true;

	first_virq = 0;
	EXPECT_EQ(irq_domain_alloc_irqs(s.top.domain, 4, -1, nullptr), -ENOMEM);
	ASSERT_TRUE(first_virq != 0);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_TRUE(irq_to_desc(first_virq + i) == nullptr);
	for (struct stack_level *l : s.levels) {
		EXPECT_EQ(l->domain->mapcount, 0u);
		EXPECT_EQ(irq_find_mapping(l->domain, 100), 0u);
	}

	// The numbers are free again and the stack works once the level does.
	s.root.fail_alloc = false;
	int base = irq_domain_alloc_irqs(s.top.domain, 4, -1, nullptr);
	EXPECT_EQ(base, static_cast<int>(first_virq));
	if (base > 0)
		irq_domain_free_irqs(static_cast<unsigned int>(base), 4);
}

KTEST(irq_hierarchy, failed_middle_activation_undoes_the_root)
{
	three_level_stack s;
	ASSERT_TRUE(s.ok());
	int base = irq_domain_alloc_irqs(s.top.domain, 1, -1, nullptr);
	ASSERT_TRUE(base > 0);
	struct irq_data *d = irq_get_irq_data(static_cast<unsigned int>(base));

	s.mid.fail_activate = true;
	EXPECT_EQ(irq_domain_activate_irq(d, false), -ENOSPC);
	EXPECT_FALSE(irqd_is_activated(d));
	EXPECT_EQ(s.root.activations, 1);
	EXPECT_EQ(s.root.deactivations, 1);
	EXPECT_EQ(s.top.activations, 0);

	// A second attempt retries every level, root first.
	s.mid.fail_activate = false;
	EXPECT_EQ(irq_domain_activate_irq(d, false), 0);
	EXPECT_TRUE(irqd_is_activated(d));
	EXPECT_EQ(s.root.activations, 2);
	EXPECT_EQ(s.mid.activations, 1);
	EXPECT_EQ(s.top.activations, 1);
	EXPECT_EQ(irq_domain_activate_irq(d, false), 0);
	EXPECT_EQ(s.top.activations, 1);

	irq_domain_deactivate_irq(d);
	EXPECT_FALSE(irqd_is_activated(d));
	EXPECT_EQ(s.top.deactivations, 1);
	EXPECT_EQ(s.root.deactivations, 2);
	irq_domain_free_irqs(static_cast<unsigned int>(base), 1);
}

KTEST(irq_hierarchy, push_and_pop_move_the_outermost_level)
{
	three_level_stack s;
	ASSERT_TRUE(s.ok());
	// An interrupt of the root alone; mid is stacked on it afterwards.
	int virq = irq_domain_alloc_irqs(s.root.domain, 1, -1, nullptr);
	ASSERT_TRUE(virq > 0);
	unsigned int v = static_cast<unsigned int>(virq);

	ASSERT_EQ(irq_domain_push_irq(s.mid.domain, virq, nullptr), 0);
	struct irq_data *outer = irq_get_irq_data(v);
	EXPECT_TRUE(outer->domain == s.mid.domain);
	ASSERT_TRUE(outer->parent_data && outer->parent_data->domain == s.root.domain);
	EXPECT_EQ(irq_find_mapping(s.mid.domain, 100), v);
	// The root's tree now points at the moved record.
	EXPECT_EQ(irq_find_mapping(s.root.domain, 100), v);
	EXPECT_TRUE(irq_domain_get_irq_data(s.root.domain, v) == outer->parent_data);

	// Only the outermost level can go, and only by its own domain.
	EXPECT_EQ(irq_domain_pop_irq(s.root.domain, virq), -EINVAL);
	ASSERT_EQ(irq_domain_pop_irq(s.mid.domain, virq), 0);
	EXPECT_TRUE(irq_get_irq_data(v)->domain == s.root.domain);
	EXPECT_TRUE(irq_get_irq_data(v)->parent_data == nullptr);
	EXPECT_EQ(irq_find_mapping(s.mid.domain, 100), 0u);
	EXPECT_EQ(irq_find_mapping(s.root.domain, 100), v);

	// Popping the only level is refused.
	EXPECT_EQ(irq_domain_pop_irq(s.root.domain, virq), -EINVAL);
	irq_domain_free_irqs(v, 1);
}

KTEST(irq_hierarchy, push_onto_a_handled_interrupt_is_busy)
{
	three_level_stack s;
	ASSERT_TRUE(s.ok());
	int virq = irq_domain_alloc_irqs(s.root.domain, 1, -1, nullptr);
	ASSERT_TRUE(virq > 0);
	struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(virq));
	struct irqaction action = {};
	set_desc_action(desc, &action);

	EXPECT_EQ(irq_domain_push_irq(s.mid.domain, virq, nullptr), -EBUSY);
	EXPECT_EQ(irq_domain_pop_irq(s.root.domain, virq), -EBUSY);
	// Left untouched.
	EXPECT_TRUE(desc->irq_data.domain == s.root.domain);
	EXPECT_TRUE(desc->irq_data.parent_data == nullptr);
	// A domain that does not sit on the current outermost one cannot push.
	set_desc_action(desc, nullptr);
	EXPECT_EQ(irq_domain_push_irq(s.top.domain, virq, nullptr), -EINVAL);
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
}

KTEST(irq_hierarchy, parent_helpers_without_a_parent)
{
	three_level_stack s;
	ASSERT_TRUE(s.ok());
	EXPECT_EQ(irq_domain_alloc_irqs_parent(s.root.domain, 1, 1, nullptr), -ENOSYS);

	struct irq_domain *flat = irq_domain_create_linear(nullptr, 1, nullptr, nullptr);
	ASSERT_TRUE(flat != nullptr);
	EXPECT_EQ(irq_domain_alloc_irqs(flat, 1, -1, nullptr), -ENOSYS);
	irq_domain_remove(flat);

	int virq = irq_domain_alloc_irqs(s.mid.domain, 1, -1, nullptr);
	ASSERT_TRUE(virq > 0);
	// The root level's chip has no trigger or wake operation.
	struct irq_data *mid = irq_get_irq_data(static_cast<unsigned int>(virq));
	EXPECT_EQ(irq_chip_set_type_parent(mid, IRQ_TYPE_LEVEL_HIGH), -ENOSYS);
	EXPECT_EQ(irq_chip_set_wake_parent(mid, 1), -ENOSYS);
	EXPECT_EQ(irq_chip_retrigger_hierarchy(mid), 0);
	recording_log.clear();
	irq_chip_mask_parent(mid);
	irq_chip_eoi_parent(mid);
	EXPECT_STREQ(recording_log.text, "mask eoi");
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
}

KTEST(irq_hierarchy, msi_remap_holds_without_msi_domains)
{
	EXPECT_TRUE(irq_domain_check_msi_remap());
	three_level_stack s;
	ASSERT_TRUE(s.ok());
	s.top.domain->flags |= IRQ_DOMAIN_FLAG_MSI;
	EXPECT_FALSE(irq_domain_check_msi_remap());
	s.root.domain->flags |= IRQ_DOMAIN_FLAG_MSI_REMAP;
	EXPECT_TRUE(irq_domain_check_msi_remap());
}
