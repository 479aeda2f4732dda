/*
 * The GICv2 interrupt controller (GIC-400, and the older PL390 and
 * Cortex-A9/A15 GICs): one memory-mapped distributor shared by every CPU
 * and one memory-mapped CPU interface per CPU, at most eight CPUs.
 */
#include <tovek/cpuhotplug.h>
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/smp.h>
#include <asm/sysreg.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/irq.h>
#include <tovek/irqchip.h>
#include <tovek/irqchip/arm-gic.h>
#include <tovek/irqchip/chained_irq.h>
#include <tovek/irqdesc.h>
#include <tovek/irqdomain.h>
#include <tovek/jump_label.h>
#include <tovek/kasprintf.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/of.h>
#include <tovek/of_address.h>
#include <tovek/of_irq.h>
#include <tovek/panic.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/slab.h>

namespace {

struct gic_chip_data {
	struct irq_chip chip;
	void *dist_base;
	void *cpu_base;
	void *raw_dist_base;
	void *raw_cpu_base;
	u32 percpu_offset;
	// PENDING(pm): the saved distributor and banked state for CPU and cluster
	// power-down (CPU power-management notifiers).
	struct irq_domain *domain;
	unsigned int gic_irqs;
};

}

static DEFINE_STATIC_KEY_TRUE(supports_deactivate_key);

#define MAX_GIC_NR 1
static struct gic_chip_data gic_data[MAX_GIC_NR];
static int gic_cnt;
static bool gicv2_force_probe;

/*
 * The CPU-interface bit of each logical CPU, learnt as each CPU starts;
 * every bit set until then, so early SGIs and routing still reach it.
 */
static u8 gic_cpu_map[NR_GIC_CPU_IF];

/*
 * The acknowledge value of the SGI being handled, source-CPU bits included:
 * its end of interrupt must write the same value back.
 */
DEFINE_PER_CPU(u32, sgi_intid);

static int __init gicv2_force_probe_cfg(char *buf)
{
	return kstrtobool(buf, &gicv2_force_probe);
}
early_param("irqchip.gicv2_force_probe", gicv2_force_probe_cfg);

static inline char *gic_dist_base(struct irq_data *d)
{
	return static_cast<char *>(static_cast<struct gic_chip_data *>(irq_data_get_irq_chip_data(d))->dist_base);
}

static inline char *gic_cpu_base(struct irq_data *d)
{
	return static_cast<char *>(static_cast<struct gic_chip_data *>(irq_data_get_irq_chip_data(d))->cpu_base);
}

static inline unsigned int gic_irq(struct irq_data *d)
{
	return static_cast<unsigned int>(d->hwirq);
}

static inline bool cascading_gic_irq(struct irq_data *d)
{
	// A cascade interrupt carries its child GIC as handler data.
	return irq_data_get_irq_handler_data(d) != nullptr;
}

static void gic_poke_irq(struct irq_data *d, u32 offset)
{
	u32 mask = 1u << (gic_irq(d) % 32);

	writel_relaxed(mask, gic_dist_base(d) + offset + (gic_irq(d) / 32) * 4);
}

static int gic_peek_irq(struct irq_data *d, u32 offset)
{
	u32 mask = 1u << (gic_irq(d) % 32);

	return !!(readl_relaxed(gic_dist_base(d) + offset + (gic_irq(d) / 32) * 4) & mask);
}

static void gic_mask_irq(struct irq_data *d)
{
	gic_poke_irq(d, GIC_DIST_ENABLE_CLEAR);
}

static void gic_eoimode1_mask_irq(struct irq_data *d)
{
	gic_mask_irq(d);
	// A dying guest must not leave its interrupt active for ever.
	if (irqd_is_forwarded_to_vcpu(d))
		gic_poke_irq(d, GIC_DIST_ACTIVE_CLEAR);
}

static void gic_unmask_irq(struct irq_data *d)
{
	gic_poke_irq(d, GIC_DIST_ENABLE_SET);
}

static u32 gic_eoi_value(struct irq_data *d)
{
	u32 hwirq = gic_irq(d);

	return hwirq < GIC_NR_SGIS ? __this_cpu_read(sgi_intid) : hwirq;
}

static void gic_eoi_irq(struct irq_data *d)
{
	writel_relaxed(gic_eoi_value(d), gic_cpu_base(d) + GIC_CPU_EOI);
}

static void gic_eoimode1_eoi_irq(struct irq_data *d)
{
	// A guest's interrupt stays active: the guest deactivates it.
	if (irqd_is_forwarded_to_vcpu(d))
		return;
	writel_relaxed(gic_eoi_value(d), gic_cpu_base(d) + GIC_CPU_DEACTIVATE);
}

static int gic_irq_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val)
{
	u32 reg;

	switch (which) {
	case IRQCHIP_STATE_PENDING:
		reg = val ? GIC_DIST_PENDING_SET : GIC_DIST_PENDING_CLEAR;
		break;
	case IRQCHIP_STATE_ACTIVE:
		reg = val ? GIC_DIST_ACTIVE_SET : GIC_DIST_ACTIVE_CLEAR;
		break;
	case IRQCHIP_STATE_MASKED:
		reg = val ? GIC_DIST_ENABLE_CLEAR : GIC_DIST_ENABLE_SET;
		break;
	default:
		return -EINVAL;
	}

	gic_poke_irq(d, reg);
	return 0;
}

static int gic_irq_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val)
{
	switch (which) {
	case IRQCHIP_STATE_PENDING:
		*val = gic_peek_irq(d, GIC_DIST_PENDING_SET);
		break;
	case IRQCHIP_STATE_ACTIVE:
		*val = gic_peek_irq(d, GIC_DIST_ACTIVE_SET);
		break;
	case IRQCHIP_STATE_MASKED:
		*val = !gic_peek_irq(d, GIC_DIST_ENABLE_SET);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

static int gic_set_type(struct irq_data *d, unsigned int type)
{
	unsigned int gicirq = gic_irq(d);
	int ret;

	// SGIs are always edge-triggered.
	if (gicirq < GIC_NR_SGIS)
		return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;

	if (gicirq >= GIC_SPI_BASE_INTID && type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
		return -EINVAL;

	ret = gic_configure_irq(gicirq, type, gic_dist_base(d) + GIC_DIST_CONFIG, nullptr);
	if (ret && gicirq < GIC_SPI_BASE_INTID) {
		// Firmware may own a PPI's configuration: not fatal.
		pr_warn("GIC: PPI%d is secure or misconfigured\n", gicirq - GIC_NR_SGIS);
		ret = 0;
	}
	return ret;
}

static int gic_retrigger(struct irq_data *data)
{
	return !gic_irq_set_irqchip_state(data, IRQCHIP_STATE_PENDING, true);
}

static int gic_irq_set_vcpu_affinity(struct irq_data *d, void *vcpu)
{
	// Only SPIs and PPIs can be forwarded, never a cascade.
	if (cascading_gic_irq(d) || gic_irq(d) < GIC_NR_SGIS)
		return -EINVAL;

	if (vcpu)
		irqd_set_forwarded_to_vcpu(d);
	else
		irqd_clr_forwarded_to_vcpu(d);
	return 0;
}

static int gic_set_affinity(struct irq_data *d, const struct cpumask *mask_val, bool force)
{
	char *reg = gic_dist_base(d) + GIC_DIST_TARGET + gic_irq(d);
	unsigned int cpu;

	if (!force)
		cpu = cpumask_any_and(mask_val, cpu_online_mask);
	else
		cpu = cpumask_first(mask_val);

	if (cpu >= NR_GIC_CPU_IF || cpu >= nr_cpu_ids)
		return -EINVAL;

	// GICD_ITARGETSR takes byte writes: no lock needed.
	__raw_writeb(gic_cpu_map[cpu], reg);
	irq_data_update_effective_affinity(d, cpumask_of(cpu));

	return IRQ_SET_MASK_OK_DONE;
}

static void gic_ipi_send_mask(struct irq_data *d, const struct cpumask *mask)
{
	unsigned int cpu;
	unsigned long map = 0;

	/*
	 * A single-CPU GIC reads its interface bit as zero, so the map cannot
	 * address it: send to this CPU by the filter instead. (The possible
	 * mask, not nr_cpu_ids, which stays at its maximum until SMP set-up
	 * narrows it.)
	 */
	if (cpumask_weight(cpu_possible_mask) == 1) {
		writel_relaxed(GICD_SGIR_FILTER_SELF | gic_irq(d), gic_dist_base(d) + GIC_DIST_SOFTINT);
		return;
	}

	for_each_cpu(cpu, mask) {
		if (cpu < NR_GIC_CPU_IF)
			map |= gic_cpu_map[cpu];
	}

	// Prior normal-memory writes must be visible before the interrupt arrives.
	dmb(ishst);

	writel_relaxed(static_cast<u32>(map << GICD_SGIR_TARGET_LIST_SHIFT | gic_irq(d)),
		       gic_dist_base(d) + GIC_DIST_SOFTINT);
}

/* The primary GIC's root handler: acknowledge and dispatch until nothing is pending. */
static void gic_handle_irq(struct pt_regs *regs)
{
	struct gic_chip_data *gic = &gic_data[0];
	char *cpu_base = static_cast<char *>(gic->cpu_base);
	u32 irqstat, irqnr;

	do {
		irqstat = readl_relaxed(cpu_base + GIC_CPU_INTACK);
		irqnr = irqstat & GICC_IAR_INT_ID_MASK;

		if (unlikely(irqnr >= GIC_FIRST_SPECIAL_INTID))
			break;

		// Split mode: drop the priority now; irq_eoi deactivates later.
		if (static_branch_likely(&supports_deactivate_key))
			writel_relaxed(irqstat, cpu_base + GIC_CPU_EOI);
		isb();

		// SGIs do not nest: one slot per CPU is enough.
		if (irqnr < GIC_NR_SGIS) {
			// Data the sender wrote before its SGI is seen after the acknowledge.
			dmb(ishld);
			__this_cpu_write(sgi_intid, irqstat);
		}

		handle_domain_irq(gic->domain, irqnr, regs);
	} while (1);
}

static void gic_handle_cascade_irq(struct irq_desc *desc)
{
	struct gic_chip_data *chip_data = static_cast<struct gic_chip_data *>(irq_desc_get_handler_data(desc));
	struct irq_chip *chip = irq_desc_get_chip(desc);
	unsigned int cascade_irq, gic_irq;
	unsigned long status;

	chained_irq_enter(chip, desc);

	status = readl_relaxed(static_cast<char *>(chip_data->cpu_base) + GIC_CPU_INTACK);

	gic_irq = (status & GICC_IAR_INT_ID_MASK);
	if (gic_irq == GICC_INT_SPURIOUS)
		goto out;

	cascade_irq = irq_find_mapping(chip_data->domain, gic_irq);
	if (unlikely(gic_irq < GIC_SPI_BASE_INTID || gic_irq > GIC_FIRST_SPECIAL_INTID)) {
		handle_bad_irq(desc);
	} else {
		isb();
		generic_handle_irq(cascade_irq);
	}
out:
	chained_irq_exit(chip, desc);
}

static const struct irq_chip gic_chip_template = {
	.irq_mask = gic_mask_irq,
	.irq_unmask = gic_unmask_irq,
	.irq_eoi = gic_eoi_irq,
	.irq_retrigger = gic_retrigger,
	.irq_set_type = gic_set_type,
	.irq_get_irqchip_state = gic_irq_get_irqchip_state,
	.irq_set_irqchip_state = gic_irq_set_irqchip_state,
	.flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND,
};
static_assert((IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND) == 0x15);

extern "C" void __init gic_cascade_irq(unsigned int gic_nr, unsigned int irq)
{
	BUG_ON(gic_nr >= MAX_GIC_NR);
	irq_set_chained_handler_and_data(irq, gic_handle_cascade_irq, &gic_data[gic_nr]);
}

/* This CPU's interface bit, read from the banked target bytes of its private interrupts. */
static u8 gic_get_cpumask(struct gic_chip_data *gic)
{
	char *base = static_cast<char *>(gic->dist_base);
	u32 mask, i;

	for (i = mask = 0; i < 32; i += 4) {
		mask = readl_relaxed(base + GIC_DIST_TARGET + i);
		mask |= mask >> 16;
		mask |= mask >> 8;
		if (mask)
			break;
	}

	if (!mask && cpumask_weight(cpu_possible_mask) > 1)
		pr_crit("GIC CPU mask not found - kernel will fail to boot.\n");

	return static_cast<u8>(mask);
}

static bool gic_check_gicv2(void *base)
{
	u32 val = readl_relaxed(static_cast<char *>(base) + GIC_CPU_IDENT);

	return (val & GICC_IIDR_MASK) == GICC_IIDR_GICV2;
}

static void gic_cpu_if_up(struct gic_chip_data *gic)
{
	char *cpu_base = static_cast<char *>(gic->cpu_base);
	u32 bypass = 0;
	u32 mode = 0;
	int i;

	if (gic == &gic_data[0] && static_branch_likely(&supports_deactivate_key))
		mode = GIC_CPU_CTRL_EOImodeNS;

	if (gic_check_gicv2(cpu_base))
		for (i = 0; i < 4; i++)
			writel_relaxed(0, cpu_base + GIC_CPU_ACTIVEPRIO + i * 4);

	// Keep the bypass-disable bits firmware chose; enable signalling.
	bypass = readl_relaxed(cpu_base + GIC_CPU_CTRL);
	bypass &= GICC_DIS_BYPASS_MASK;

	writel_relaxed(bypass | mode | GICC_ENABLE, cpu_base + GIC_CPU_CTRL);
}

static void gic_dist_init(struct gic_chip_data *gic)
{
	unsigned int i;
	u32 cpumask;
	unsigned int gic_irqs = gic->gic_irqs;
	char *base = static_cast<char *>(gic->dist_base);

	writel_relaxed(GICD_DISABLE, base + GIC_DIST_CTRL);

	// Every shared interrupt to this CPU until its affinity is set.
	cpumask = gic_get_cpumask(gic);
	cpumask |= cpumask << 8;
	cpumask |= cpumask << 16;
	// GICD_ITARGETSR<n>: one byte per INTID of CPU-interface bits.
	for (i = GIC_SPI_BASE_INTID; i < gic_irqs; i += 4)
		writel_relaxed(cpumask, base + GIC_DIST_TARGET + i);

	gic_dist_config(base, static_cast<int>(gic_irqs), nullptr);

	writel_relaxed(GICD_ENABLE, base + GIC_DIST_CTRL);
}

static int gic_cpu_init(struct gic_chip_data *gic)
{
	char *dist_base = static_cast<char *>(gic->dist_base);
	char *base = static_cast<char *>(gic->cpu_base);
	unsigned int cpu_mask, cpu = smp_processor_id();
	int i;

	// Only the primary GIC routes to CPUs by the map.
	if (gic == &gic_data[0]) {
		static bool sre_warned;

		// Eight interface bits: CPUs from 8 up cannot be served.
		if (WARN_ON(cpu >= NR_GIC_CPU_IF))
			return -EINVAL;

		// Firmware left the GICv3 system-register interface on over a GICv2.
		if (cpuid_field(read_sysreg(id_aa64pfr0_el1), 24)) {
			if (read_sysreg(SYS_ICC_SRE_EL1) & ICC_SRE_EL1_SRE && !sre_warned) {
				sre_warned = true;
				WARN(true, "GICv3 system registers enabled, broken firmware!\n");
				add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
			}
		}

		cpu_mask = gic_get_cpumask(gic);
		gic_cpu_map[cpu] = static_cast<u8>(cpu_mask);

		// Other CPUs no longer claim this CPU's bit while they still hold all of them.
		for (i = 0; i < NR_GIC_CPU_IF; i++)
			if (i != static_cast<int>(cpu))
				gic_cpu_map[i] &= static_cast<u8>(~cpu_mask);
	}

	gic_cpu_config(dist_base, 32, nullptr);

	writel_relaxed(GICC_INT_PRI_THRESHOLD, base + GIC_CPU_PRIMASK);
	gic_cpu_if_up(gic);

	return 0;
}

static int gic_starting_cpu(unsigned int)
{
	gic_cpu_init(&gic_data[0]);
	return 0;
}

extern "C" int gic_cpu_if_down(unsigned int gic_nr)
{
	char *cpu_base;
	u32 val = 0;

	if (gic_nr >= MAX_GIC_NR)
		return -EINVAL;

	cpu_base = static_cast<char *>(gic_data[gic_nr].cpu_base);
	val = readl(cpu_base + GIC_CPU_CTRL);
	val &= ~GICC_ENABLE;
	writel_relaxed(val, cpu_base + GIC_CPU_CTRL);

	return 0;
}

static int gic_irq_domain_map(struct irq_domain *d, unsigned int irq, irq_hw_number_t hw)
{
	struct gic_chip_data *gic = static_cast<struct gic_chip_data *>(d->host_data);
	struct irq_data *irqd = irq_desc_get_irq_data(irq_to_desc(irq));

	switch (hw) {
	case 0 ... 31:
		irq_set_percpu_devid(irq);
		irq_domain_set_info(d, irq, hw, &gic->chip, d->host_data, handle_percpu_devid_irq, nullptr,
				    nullptr);
		break;
	default:
		irq_domain_set_info(d, irq, hw, &gic->chip, d->host_data, handle_fasteoi_irq, nullptr,
				    nullptr);
		irq_set_probe(irq);
		irqd_set_single_target(irqd);
		break;
	}

	// A software retrigger outside interrupt context would break the acknowledge/EOI order.
	irqd_set_handle_enforce_irqctx(irqd);
	return 0;
}

static void gic_irq_domain_unmap(struct irq_domain *d, unsigned int irq)
{
}

static int gic_of_translate(const struct irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
	if (fwspec->param_count < 3)
		return -EINVAL;

	switch (fwspec->param[0]) {
	case 0: // SPI
		*hwirq = fwspec->param[1] + 32;
		break;
	case 1: // PPI
		*hwirq = fwspec->param[1] + 16;
		break;
	default:
		return -EINVAL;
	}

	*type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;

	// A missing trigger type is a device-tree error.
	WARN_ON(*type == IRQ_TYPE_NONE);
	return 0;
}

static int gic_irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec,
				    unsigned long *hwirq, unsigned int *type)
{
	return gic_fwspec_translate(fwspec, hwirq, type, gic_of_translate, "");
}

static int gic_irq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
				void *arg)
{
	return gic_irq_domain_alloc_range(domain, virq, nr_irqs, arg, gic_irq_domain_map);
}

static const struct irq_domain_ops gic_irq_domain_hierarchy_ops = {
	.alloc = gic_irq_domain_alloc,
	.free = irq_domain_free_irqs_top,
	.translate = gic_irq_domain_translate,
};

static const struct irq_domain_ops gic_irq_domain_ops = {
	.map = gic_irq_domain_map,
	.unmap = gic_irq_domain_unmap,
};

static void gic_init_chip(struct gic_chip_data *gic, struct device *dev, const char *name, bool use_eoimode1)
{
	gic->chip = gic_chip_template;
	gic->chip.name = name;
	gic->chip.parent_device = dev;

	if (use_eoimode1) {
		gic->chip.irq_mask = gic_eoimode1_mask_irq;
		gic->chip.irq_eoi = gic_eoimode1_eoi_irq;
		gic->chip.irq_set_vcpu_affinity = gic_irq_set_vcpu_affinity;
	}

	if (gic == &gic_data[0]) {
		gic->chip.irq_set_affinity = gic_set_affinity;
		gic->chip.ipi_send_mask = gic_ipi_send_mask;
	}
}

static int gic_init_bases(struct gic_chip_data *gic, struct fwnode_handle *handle)
{
	int gic_irqs, ret;

	pr_crit("Warning: Unmaintained Hardware is detected: %s:%s\n", "irq-gic", "GICv2");

	if (gic->percpu_offset) {
		// Per-CPU register frames at an offset are not supported.
		WARN(1, "GIC_NON_BANKED not enabled, ignoring %08x offset!", gic->percpu_offset);
	}
	gic->dist_base = gic->raw_dist_base;
	gic->cpu_base = gic->raw_cpu_base;

	// GICD_TYPER.ITLinesNumber N gives 32(N+1) interrupt numbers; 1020 and above are special.
	gic_irqs = readl_relaxed(static_cast<char *>(gic->dist_base) + GIC_DIST_CTR) &
		   GICD_TYPER_ITLINES_MASK;
	gic_irqs = (gic_irqs + 1) * 32;
	if (gic_irqs > GIC_FIRST_SPECIAL_INTID)
		gic_irqs = GIC_FIRST_SPECIAL_INTID;
	gic->gic_irqs = static_cast<unsigned int>(gic_irqs);

	if (handle) {
		gic->domain = irq_domain_create_linear(handle, static_cast<unsigned int>(gic_irqs),
						       &gic_irq_domain_hierarchy_ops, gic);
	} else {
		// SGIs are not mapped in the legacy layout: numbers start at 16.
		int irq_base = irq_alloc_descs(16, 16, static_cast<unsigned int>(gic_irqs - 16), NUMA_NO_NODE);

		if (irq_base < 0) {
			WARN(1, "Cannot allocate irq_descs @ IRQ16, assuming pre-allocated\n");
			irq_base = 16;
		}

		gic->domain = irq_domain_add_legacy(nullptr, static_cast<unsigned int>(gic_irqs - 16),
						    static_cast<unsigned int>(irq_base), 16, &gic_irq_domain_ops, gic);
	}

	if (WARN_ON(!gic->domain)) {
		ret = -ENODEV;
		goto error;
	}

	gic_dist_init(gic);
	ret = gic_cpu_init(gic);
	if (ret)
		goto error;

	// PENDING(pm): the per-CPU saved state and the CPU power-management
	// notifier (CPU and cluster power-down).
	return 0;

error:
	return ret;
}

static int __init __gic_init_bases(struct gic_chip_data *gic, struct fwnode_handle *handle)
{
	char *name;
	int ret;

	if (WARN_ON(!gic || gic->domain))
		return -EINVAL;

	if (gic == &gic_data[0]) {
		unsigned int i;

		/*
		 * Until each CPU knows its own interface bit, every CPU is sent
		 * to all of them.
		 */
		for (i = 0; i < NR_GIC_CPU_IF; i++)
			gic_cpu_map[i] = 0xff;

		set_handle_irq(gic_handle_irq);
		if (static_branch_likely(&supports_deactivate_key))
			pr_info("GIC: Using split EOI/Deactivate mode\n");
	}

	if (static_branch_likely(&supports_deactivate_key) && gic == &gic_data[0]) {
		name = kasprintf(GFP_KERNEL, "GICv2");
		gic_init_chip(gic, nullptr, name, true);
	} else {
		name = kasprintf(GFP_KERNEL, "GIC-%d", static_cast<int>(gic - &gic_data[0]));
		gic_init_chip(gic, nullptr, name, false);
	}

	ret = gic_init_bases(gic, handle);
	if (ret) {
		kfree(name);
	} else if (gic == &gic_data[0]) {
		struct irq_fwspec sgi_fwspec = {};
		int base_sgi;

		// Every CPU that starts brings up its own CPU interface.
		cpuhp_setup_state_nocalls(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gic:starting",
					  gic_starting_cpu, nullptr);
		sgi_fwspec.fwnode = handle;
		sgi_fwspec.param_count = 1;
		sgi_fwspec.param[0] = 0;

		// SGIs 0-7 are the IPIs.
		base_sgi = __irq_domain_alloc_irqs(gic->domain, -1, 8, NUMA_NO_NODE, &sgi_fwspec, false, nullptr);
		if (!WARN_ON(base_sgi <= 0))
			set_smp_ipi_range(base_sgi, 8);
	}

	return ret;
}

extern "C" void __init gic_init(void *dist_base, void *cpu_base)
{
	struct gic_chip_data *gic;

	// Without a firmware description nothing says that split mode is usable.
	static_branch_disable(&supports_deactivate_key);

	gic = &gic_data[0];
	gic->raw_dist_base = dist_base;
	gic->raw_cpu_base = cpu_base;

	__gic_init_bases(gic, nullptr);
}

static void gic_teardown(struct gic_chip_data *gic)
{
	if (WARN_ON(!gic))
		return;

	if (gic->raw_dist_base)
		iounmap(gic->raw_dist_base);
	if (gic->raw_cpu_base)
		iounmap(gic->raw_cpu_base);
}

/*
 * Split EOI/deactivate needs GICC_DIR, 4 KB after the interface base.
 * A CPU-interface region too small for it is either a broken description
 * (assume 8 KB) or an interface aliased over 64 KB pages (find the
 * canonical 8 KB inside 128 KB).
 */
static bool gic_check_eoimode(struct device_node *node, void **base)
{
	struct resource cpuif_res;

	of_address_to_resource(node, 1, &cpuif_res);

	if (!is_hyp_mode_available())
		return false;
	if (resource_size(&cpuif_res) < 0x2000) { // SZ_8K
		void *alt;

		// Firmware may describe only the first 4 KB page of a GICv2 interface.
		if (!gic_check_gicv2(*base))
			return false;

		if (!gicv2_force_probe) {
			pr_warn("GIC: GICv2 detected, but range too small and irqchip.gicv2_force_probe not set\n");
			return false;
		}

		alt = ioremap(cpuif_res.start, 0x2000);
		if (!alt)
			return false;
		if (!gic_check_gicv2(static_cast<char *>(alt) + 0x1000)) {
			// The first page was that of a GICv2, and the second was not: assume 8 KB.
			pr_warn("GIC: GICv2 at %pa, but range is too small (broken DT?), assuming 8kB\n",
				&cpuif_res.start);
			iounmap(*base);
			*base = alt;
			return true;
		}

		// The second page identifies too: the interface is aliased every 64 KB.
		iounmap(alt);
		alt = ioremap(cpuif_res.start, 0x20000); // SZ_128K
		if (!alt)
			return false;
		pr_warn("GIC: Aliased GICv2 at %pa, trying to find the canonical range over 128kB\n",
			&cpuif_res.start);
		cpuif_res.end = cpuif_res.start + 0x20000 - 1;
		iounmap(*base);
		*base = alt;
	}
	if (resource_size(&cpuif_res) == 0x20000) {
		// Both ends of the first 64 KB must be the same GICv2 interface.
		if (!gic_check_gicv2(*base) || !gic_check_gicv2(static_cast<char *>(*base) + 0xf000))
			return false;

		/*
		 * Move the base up by 60 KB, so that GICC_DIR (4 KB above the
		 * base) falls in the second 64 KB page.
		 */
		*base = static_cast<char *>(*base) + 0xf000;
		cpuif_res.start += 0xf000;
		pr_warn("GIC: Adjusting CPU interface base to %pa\n", &cpuif_res.start);
	}

	return true;
}

static int gic_of_setup(struct gic_chip_data *gic, struct device_node *node)
{
	if (!gic || !node)
		return -EINVAL;

	gic->raw_dist_base = of_iomap(node, 0);
	if (WARN(!gic->raw_dist_base, "unable to map gic dist registers\n"))
		goto error;

	gic->raw_cpu_base = of_iomap(node, 1);
	if (WARN(!gic->raw_cpu_base, "unable to map gic cpu registers\n"))
		goto error;

	if (of_property_read_u32(node, "cpu-offset", &gic->percpu_offset))
		gic->percpu_offset = 0;

	return 0;

error:
	gic_teardown(gic);
	gic->raw_dist_base = nullptr;
	gic->raw_cpu_base = nullptr;
	return -ENOMEM;
}

/*
 * PENDING(driver-core): gic_of_init_child, a secondary GIC of a device with
 * device-managed memory (the driver core); no device creates one yet.
 */

static int __init gic_of_init(struct device_node *node, struct device_node *parent)
{
	struct gic_chip_data *gic;
	int irq, ret;

	if (WARN_ON(!node))
		return -ENODEV;

	if (WARN_ON(gic_cnt >= MAX_GIC_NR))
		return -EINVAL;

	gic = &gic_data[gic_cnt];

	ret = gic_of_setup(gic, node);
	if (ret)
		return ret;

	// Split EOI needs EL2 and a CPU interface that reaches GICC_DIR.
	if (gic_cnt == 0 && !gic_check_eoimode(node, &gic->raw_cpu_base))
		static_branch_disable(&supports_deactivate_key);

	ret = __gic_init_bases(gic, &node->fwnode);
	if (ret) {
		gic_teardown(gic);
		return ret;
	}

	// PENDING(kvm): the virtualisation description for the hypervisor
	// (vgic_set_kvm_info, the hypervisor itself).

	if (parent) {
		irq = static_cast<int>(irq_of_parse_and_map(node, 0));
		gic_cascade_irq(static_cast<unsigned int>(gic_cnt), static_cast<unsigned int>(irq));
	}

	// PENDING(msi): gicv2m_init (GICv2m MSI frames).

	gic_cnt++;
	return 0;
}

IRQCHIP_DECLARE(gic_400, "arm,gic-400", gic_of_init);
IRQCHIP_DECLARE(arm11mp_gic, "arm,arm11mp-gic", gic_of_init);
IRQCHIP_DECLARE(arm1176jzf_dc_gic, "arm,arm1176jzf-devchip-gic", gic_of_init);
IRQCHIP_DECLARE(cortex_a15_gic, "arm,cortex-a15-gic", gic_of_init);
IRQCHIP_DECLARE(cortex_a9_gic, "arm,cortex-a9-gic", gic_of_init);
IRQCHIP_DECLARE(cortex_a7_gic, "arm,cortex-a7-gic", gic_of_init);
IRQCHIP_DECLARE(msm_8660_qgic, "qcom,msm-8660-qgic", gic_of_init);
IRQCHIP_DECLARE(msm_qgic2, "qcom,msm-qgic2", gic_of_init);
IRQCHIP_DECLARE(pl390, "arm,pl390", gic_of_init);
