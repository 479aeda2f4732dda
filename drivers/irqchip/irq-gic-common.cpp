/*
 * Helpers both GIC drivers use: trigger configuration, the default set-up
 * of shared and private interrupts, quirk matching and the specifier forms
 * both controllers read alike.
 */
#include <asm/io.h>
#include <tovek/errno.h>
#include <tovek/bug.h>
#include <tovek/irq.h>
#include <tovek/irqdomain.h>
#include <tovek/irqchip/arm-gic-common.h>
#include <tovek/of.h>
#include <tovek/printk.h>
#include <tovek/spinlock.h>

// ICFGR is shared by sixteen interrupts: its read-modify-write must not interleave.
static DEFINE_RAW_SPINLOCK(irq_controller_lock);

extern "C" {

void gic_enable_of_quirks(const struct device_node *np, const struct gic_quirk *quirks, void *data)
{
	for (; quirks->desc; quirks++) {
		if (!quirks->compatible || !of_device_is_compatible(np, quirks->compatible))
			continue;
		if (quirks->init(data))
			pr_info("GIC: enabling workaround for %s\n", quirks->desc);
	}
}

void gic_enable_quirks(u32 iidr, const struct gic_quirk *quirks, void *data)
{
	for (; quirks->desc; quirks++) {
		if (quirks->compatible)
			continue;
		if (quirks->iidr != (quirks->mask & iidr))
			continue;
		if (quirks->init(data))
			pr_info("GIC: enabling workaround for %s\n", quirks->desc);
	}
}

int gic_configure_irq(unsigned int irq, unsigned int type, void *base, void (*sync_access)(void))
{
	// GICD_ICFGR<n>: two bits per INTID, sixteen to a register; the upper
	// bit of the pair is set for edge-triggered, clear for level-sensitive.
	u32 confmask = 0x2u << ((irq % 16) * 2);
	u32 confoff = (irq / 16) * 4;
	u32 val, oldval;
	int ret = 0;
	unsigned long flags;
	bool written = false;

	raw_spin_lock_irqsave(&irq_controller_lock, flags);
	val = oldval = readl_relaxed(static_cast<char *>(base) + confoff);
	if (type & IRQ_TYPE_LEVEL_MASK)
		val &= ~confmask;
	else if (type & IRQ_TYPE_EDGE_BOTH)
		val |= confmask;

	if (val != oldval) {
		writel_relaxed(val, static_cast<char *>(base) + confoff);
		written = true;
		// A secure or fixed configuration does not take the write.
		if (readl_relaxed(static_cast<char *>(base) + confoff) != val)
			ret = -EINVAL;
	}
	raw_spin_unlock_irqrestore(&irq_controller_lock, flags);

	if (written && sync_access)
		sync_access();
	return ret;
}

void gic_dist_config(void *base, int gic_irqs, void (*sync_access)(void))
{
	char *b = static_cast<char *>(base);
	int i;

	// Every shared interrupt level-triggered, at the default priority.
	for (i = GIC_SPI_BASE_INTID; i < gic_irqs; i += 16)
		writel_relaxed(0, b + GIC_DIST_CONFIG + i / 4);
	for (i = GIC_SPI_BASE_INTID; i < gic_irqs; i += 4)
		writel_relaxed(GICD_INT_DEF_PRI_X4, b + GIC_DIST_PRI + i);

	// Deactivated and disabled, whatever firmware left behind.
	for (i = GIC_SPI_BASE_INTID; i < gic_irqs; i += 32) {
		writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ACTIVE_CLEAR + i / 8);
		writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ENABLE_CLEAR + i / 8);
	}

	if (sync_access)
		sync_access();
}

void gic_cpu_config(void *base, int nr, void (*sync_access)(void))
{
	char *b = static_cast<char *>(base);
	int i;

	for (i = 0; i < nr; i += 32) {
		writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ACTIVE_CLEAR + i / 8);
		writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ENABLE_CLEAR + i / 8);
	}
	for (i = 0; i < nr; i += 4)
		writel_relaxed(GICD_INT_DEF_PRI_X4, b + GIC_DIST_PRI + i);

	if (sync_access)
		sync_access();
}

}

int gic_fwspec_translate(const struct irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type,
			 gic_of_translate_fn of_translate, const char *log_prefix)
{
	if (fwspec->param_count == 1 && fwspec->param[0] < GIC_NR_SGIS) {
		*hwirq = fwspec->param[0];
		*type = IRQ_TYPE_EDGE_RISING;
		return 0;
	}

	if (is_of_node(fwspec->fwnode))
		return of_translate(fwspec, hwirq, type);

	if (is_fwnode_irqchip(fwspec->fwnode)) {
		if (fwspec->param_count != 2)
			return -EINVAL;

		if (fwspec->param[0] < GIC_NR_SGIS) {
			pr_err("%s[Firmware Bug]: Illegal GSI%d translation request\n", log_prefix,
			       fwspec->param[0]);
			return -EINVAL;
		}

		*hwirq = fwspec->param[0];
		*type = fwspec->param[1];

		WARN_ON(*type == IRQ_TYPE_NONE);
		return 0;
	}

	return -EINVAL;
}

int gic_irq_domain_alloc_range(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
			       void *arg, gic_map_fn map)
{
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	int ret;

	ret = domain->ops->translate(domain, static_cast<struct irq_fwspec *>(arg), &hwirq, &type);
	if (ret)
		return ret;

	for (unsigned int i = 0; i < nr_irqs; i++) {
		ret = map(domain, virq + i, hwirq + i);
		if (ret)
			return ret;
	}

	return 0;
}
