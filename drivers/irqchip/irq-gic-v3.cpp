/*
 * The GICv3/GICv4 interrupt controller through its system-register CPU
 * interface: the distributor for shared interrupts, one redistributor per
 * CPU for private ones, the root interrupt handler, SGIs as IPIs and
 * pseudo-NMIs by priority masking.
 */
#define pr_fmt(fmt) "GICv3: " fmt

#include <tovek/cpuhotplug.h>
#include <asm/arch_gicv3.h>
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/exception.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/interrupt.h>
#include <tovek/irq.h>
#include <tovek/irqchip.h>
#include <tovek/irqchip/arm-gic-v3.h>
#include <tovek/irqdesc.h>
#include <tovek/irqdomain.h>
#include <tovek/jump_label.h>
#include <tovek/kstrtox.h>
#include <tovek/kernel.h>
#include <tovek/of.h>
#include <tovek/of_address.h>
#include <tovek/of_irq.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/ratelimit.h>
#include <tovek/sched.h>
#include <tovek/slab.h>

#include "irq-gic-v3.h"

/* gic_data.flags */
#define FLAGS_WORKAROUND_GICR_WAKER_MSM8996 (1ULL << 0)
#define FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539 (1ULL << 1)

#define GIC_IRQ_TYPE_PARTITION (GIC_IRQ_TYPE_LPI + 1)

/* IRQCHIP_GIC: the interrupt core calls gic_irq_nmi_setup/teardown directly for this chip. */
#define GIC_CHIP_FLAGS (IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND | IRQCHIP_GIC)
static_assert(GIC_CHIP_FLAGS == 0x415);

namespace {

struct gic_chip_data {
	struct fwnode_handle *fwnode;
	void *dist_base;
	struct redist_region *redist_regions;
	struct rdists rdists;
	struct irq_domain *domain;
	u64 redist_stride;
	u32 nr_redist_regions;
	u64 flags;
	bool has_rss;
	unsigned int ppi_nr;
	struct partition_desc **ppi_descs;
};

}

static struct gic_chip_data gic_data;

/* Each CPU's redistributor, and whether its CPU interface has range selectors. */
DEFINE_PER_CPU(struct rdist, gic_rdist);
DEFINE_PER_CPU(bool, gic_has_rss);

static DEFINE_STATIC_KEY_TRUE(supports_deactivate_key);
static DEFINE_STATIC_KEY_FALSE(supports_pseudo_nmis);
/* Security disabled: the CPU interface sees non-secure priorities shifted. */
DEFINE_STATIC_KEY_FALSE(gic_nonsecure_priorities);
/* The interface may reorder a PMR write: it needs a barrier behind it. */
DEFINE_STATIC_KEY_FALSE(gic_pmr_sync);

static refcount_t *ppi_nmi_refs;
static bool gicv3_nolpi;
static bool gic_unexpected_irq_warned;
static bool gic_unexpected_nmi_warned;

static struct gic_kvm_info gic_v3_kvm_info __initdata;

static inline struct rdist *gic_data_rdist(void)
{
	return this_cpu_ptr(&gic_rdist);
}

static inline void *gic_data_rdist_rd_base(void)
{
	return gic_data_rdist()->rd_base;
}

static inline void *gic_data_rdist_sgi_base(void)
{
	return static_cast<char *>(gic_data_rdist_rd_base()) + GICR_SGI_BASE_OFFSET;
}

static u32 gic_irq_lines(void)
{
	// GICD_TYPER.ITLinesNumber N gives 32(N+1) INTIDs; the special ones are not lines.
	return min(static_cast<u32>(GICD_TYPER_IRQS(gic_data.rdists.gicd_typer)),
		   static_cast<u32>(GIC_FIRST_SPECIAL_INTID));
}

static u32 gic_espi_lines(void)
{
	return GICD_TYPER_ESPIS(gic_data.rdists.gicd_typer);
}

/* Priority values the running-priority register shows for an NMI. */
static u32 gic_nmi_rpr(void)
{
	if (static_branch_unlikely(&gic_nonsecure_priorities))
		return 0x80 | (GICD_INT_NMI_PRI >> 1);
	return GICD_INT_NMI_PRI;
}

extern "C" enum gic_intid_range gic_intid_class(irq_hw_number_t hwirq)
{
	switch (hwirq) {
	case 0 ... GIC_NR_SGIS - 1:
		return SGI_RANGE;
	case GIC_NR_SGIS ... GIC_SPI_BASE_INTID - 1:
		return PPI_RANGE;
	case GIC_SPI_BASE_INTID ... GIC_FIRST_SPECIAL_INTID - 1:
		return SPI_RANGE;
	case GIC_EPPI_BASE_INTID ... (GIC_EPPI_BASE_INTID + GIC_EPPI_NR - 1):
		return EPPI_RANGE;
	case GIC_ESPI_BASE_INTID ... (GIC_ESPI_BASE_INTID + GIC_ESPI_NR - 1):
		return ESPI_RANGE;
	case GIC_LPI_BASE_INTID ... 0xffffff:
		return LPI_RANGE;
	default:
		return __INVALID_RANGE__;
	}
}

static enum gic_intid_range get_intid_range(struct irq_data *d)
{
	return gic_intid_class(d->hwirq);
}

static inline bool gic_irq_in_rdist(struct irq_data *d)
{
	switch (get_intid_range(d)) {
	case SGI_RANGE:
	case PPI_RANGE:
	case EPPI_RANGE:
		return true;
	default:
		return false;
	}
}

static inline void *gic_dist_base(struct irq_data *d)
{
	switch (get_intid_range(d)) {
	case SGI_RANGE:
	case PPI_RANGE:
	case EPPI_RANGE:
		return gic_data_rdist_sgi_base();
	case SPI_RANGE:
	case ESPI_RANGE:
		return gic_data.dist_base;
	default:
		return nullptr;
	}
}

/*
 * How long the driver polls a GIC that is still settling (GICD_CTLR.RWP,
 * GICR_CTLR.RWP, GICR_WAKER.ChildrenAsleep): one microsecond a try, one
 * second in all, before it reports the GIC stuck and goes on.
 */
#define GIC_POLL_TRIES 1000000

/*
 * GICD_CTLR.RWP and GICR_CTLR.RWP: set while a write that disables an
 * interrupt (ICENABLER) or changes the control register's enables is still
 * taking effect; software waits for it before relying on the change.
 */
static void gic_do_wait_for_rwp(void *base, u32 bit)
{
	u32 count = GIC_POLL_TRIES;

	while (readl_relaxed(static_cast<char *>(base) + GICD_CTLR) & bit) {
		count--;
		if (!count) {
			pr_err_ratelimited("RWP timeout, gone fishing\n");
			return;
		}
		cpu_relax();
		udelay(1);
	}
}

static void gic_dist_wait_for_rwp(void)
{
	gic_do_wait_for_rwp(gic_data.dist_base, GICD_CTLR_RWP);
}

static void gic_redist_wait_for_rwp(void)
{
	gic_do_wait_for_rwp(gic_data_rdist_rd_base(), GICR_CTLR_RWP);
}

/*
 * GICR_WAKER: ProcessorSleep tells the redistributor whether its CPU
 * interface is in use; ChildrenAsleep reads 1 while the interface is
 * quiescent. Waking clears ProcessorSleep and waits for ChildrenAsleep to
 * clear; sleeping sets it and waits for ChildrenAsleep to be set.
 */
static void gic_enable_redist(bool enable)
{
	char *rbase;
	u32 count = GIC_POLL_TRIES;
	u32 val;

	if (gic_data.flags & FLAGS_WORKAROUND_GICR_WAKER_MSM8996)
		return;

	rbase = static_cast<char *>(gic_data_rdist_rd_base());

	val = readl_relaxed(rbase + GICR_WAKER);
	if (enable)
		val &= ~GICR_WAKER_ProcessorSleep;
	else
		val |= GICR_WAKER_ProcessorSleep;
	writel_relaxed(val, rbase + GICR_WAKER);

	// Firmware that keeps the redistributor awake does not let the bit stick.
	if (!enable) {
		val = readl_relaxed(rbase + GICR_WAKER);
		if (!(val & GICR_WAKER_ProcessorSleep))
			return;
	}

	while (--count) {
		val = readl_relaxed(rbase + GICR_WAKER);
		if (enable ^ static_cast<bool>(val & GICR_WAKER_ChildrenAsleep))
			break;
		cpu_relax();
		udelay(1);
	}
	if (!count)
		pr_err_ratelimited("redistributor failed to %s...\n", enable ? "wakeup" : "sleep");
}

/*
 * The register offset and index for one interrupt: extended ranges live in
 * their own register blocks (distributor) or after the PPIs (redistributor).
 */
extern "C" u32 convert_offset_index(irq_hw_number_t hwirq, u32 offset, u32 *index)
{
	switch (gic_intid_class(hwirq)) {
	case SGI_RANGE:
	case PPI_RANGE:
	case SPI_RANGE:
		*index = static_cast<u32>(hwirq);
		return offset;
	case EPPI_RANGE:
		// Extended PPIs follow the 32 private interrupts in the SGI frame.
		*index = static_cast<u32>(hwirq - GIC_EPPI_BASE_INTID + 32);
		return offset;
	case ESPI_RANGE:
		*index = static_cast<u32>(hwirq - GIC_ESPI_BASE_INTID);
		switch (offset) {
		case GICD_ISENABLER:
			return GICD_ISENABLERnE;
		case GICD_ICENABLER:
			return GICD_ICENABLERnE;
		case GICD_ISPENDR:
			return GICD_ISPENDRnE;
		case GICD_ICPENDR:
			return GICD_ICPENDRnE;
		case GICD_ISACTIVER:
			return GICD_ISACTIVERnE;
		case GICD_ICACTIVER:
			return GICD_ICACTIVERnE;
		case GICD_IPRIORITYR:
			return GICD_IPRIORITYRnE;
		case GICD_ICFGR:
			return GICD_ICFGRnE;
		case GICD_IROUTER:
			return GICD_IROUTERnE;
		default:
			break;
		}
		break;
	default:
		break;
	}

	WARN_ON(1);
	*index = static_cast<u32>(hwirq);
	return offset;
}

static int gic_peek_irq(struct irq_data *d, u32 offset)
{
	char *base;
	u32 index;
	u32 mask;

	offset = convert_offset_index(d->hwirq, offset, &index);
	mask = 1u << (index % 32);

	if (gic_irq_in_rdist(d))
		base = static_cast<char *>(gic_data_rdist_sgi_base());
	else
		base = static_cast<char *>(gic_data.dist_base);

	return !!(readl_relaxed(base + offset + (index / 32) * 4) & mask);
}

static void gic_poke_irq(struct irq_data *d, u32 offset)
{
	void (*rwp_wait)(void);
	char *base;
	u32 index;
	u32 mask;

	offset = convert_offset_index(d->hwirq, offset, &index);
	mask = 1u << (index % 32);

	if (gic_irq_in_rdist(d)) {
		base = static_cast<char *>(gic_data_rdist_sgi_base());
		rwp_wait = gic_redist_wait_for_rwp;
	} else {
		base = static_cast<char *>(gic_data.dist_base);
		rwp_wait = gic_dist_wait_for_rwp;
	}

	writel_relaxed(mask, base + offset + (index / 32) * 4);
	rwp_wait();
}

static void gic_mask_irq(struct irq_data *d)
{
	gic_poke_irq(d, GICD_ICENABLER);
}

static void gic_eoimode1_mask_irq(struct irq_data *d)
{
	gic_mask_irq(d);
	// A dying guest must not leave its interrupt active for ever.
	if (irqd_is_forwarded_to_vcpu(d))
		gic_poke_irq(d, GICD_ICACTIVER);
}

static void gic_unmask_irq(struct irq_data *d)
{
	gic_poke_irq(d, GICD_ISENABLER);
}

static inline bool gic_supports_nmi(void)
{
	return static_branch_unlikely(&supports_pseudo_nmis);
}

static int gic_irq_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val)
{
	u32 reg;

	if (d->hwirq >= GIC_LPI_BASE_INTID) // LPIs have no such state here
		return -EINVAL;

	switch (which) {
	case IRQCHIP_STATE_PENDING:
		reg = val ? GICD_ISPENDR : GICD_ICPENDR;
		break;
	case IRQCHIP_STATE_ACTIVE:
		reg = val ? GICD_ISACTIVER : GICD_ICACTIVER;
		break;
	case IRQCHIP_STATE_MASKED:
		reg = val ? GICD_ICENABLER : GICD_ISENABLER;
		break;
	default:
		return -EINVAL;
	}

	gic_poke_irq(d, reg);
	return 0;
}

static int gic_irq_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val)
{
	if (d->hwirq >= GIC_LPI_BASE_INTID)
		return -EINVAL;

	switch (which) {
	case IRQCHIP_STATE_PENDING:
		*val = gic_peek_irq(d, GICD_ISPENDR);
		break;
	case IRQCHIP_STATE_ACTIVE:
		*val = gic_peek_irq(d, GICD_ISACTIVER);
		break;
	case IRQCHIP_STATE_MASKED:
		*val = !gic_peek_irq(d, GICD_ISENABLER);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

static void gic_irq_set_prio(struct irq_data *d, u8 prio)
{
	char *base = static_cast<char *>(gic_dist_base(d));
	u32 offset, index;

	offset = convert_offset_index(d->hwirq, GICD_IPRIORITYR, &index);
	__raw_writeb(prio, base + offset + index);
}

extern "C" u32 gic_get_ppi_index(struct irq_data *d)
{
	switch (get_intid_range(d)) {
	case PPI_RANGE:
		return static_cast<u32>(d->hwirq - 16);
	case EPPI_RANGE:
		return static_cast<u32>(d->hwirq - GIC_EPPI_BASE_INTID + 16);
	default:
		WARN_ON(1);
		return 0;
	}
}

// The NMI property changes only while the line is off, and never for an
// LPI: those are configured through the ITS property table, not here.
static int gic_check_nmi_change(struct irq_data *d)
{
	if (gic_peek_irq(d, GICD_ISENABLER)) {
		pr_err("Cannot set NMI property of enabled IRQ %u\n", d->irq);
		return -EINVAL;
	}

	if (WARN_ON(d->hwirq >= GIC_LPI_BASE_INTID))
		return -EINVAL;
	return 0;
}

extern "C" int gic_irq_nmi_setup(struct irq_data *d)
{
	struct irq_desc *desc = irq_to_desc(d->irq);

	if (!gic_supports_nmi())
		return -EINVAL;

	int ret = gic_check_nmi_change(d);
	if (ret)
		return ret;

	if (gic_irq_in_rdist(d)) {
		u32 idx = gic_get_ppi_index(d);

		// Each CPU sets up its own copy of a per-CPU NMI: the first switches the flow.
		if (!refcount_inc_not_zero(&ppi_nmi_refs[idx])) {
			refcount_set(&ppi_nmi_refs[idx], 1);
			desc->handle_irq = handle_percpu_devid_fasteoi_nmi;
		}
	} else {
		desc->handle_irq = handle_fasteoi_nmi;
	}

	gic_irq_set_prio(d, GICD_INT_NMI_PRI);
	return 0;
}

extern "C" int gic_irq_nmi_teardown(struct irq_data *d)
{
	struct irq_desc *desc = irq_to_desc(d->irq);

	if (WARN_ON(!gic_supports_nmi()))
		return -EINVAL;

	int ret = gic_check_nmi_change(d);
	if (ret)
		return ret;

	if (gic_irq_in_rdist(d)) {
		u32 idx = gic_get_ppi_index(d);

		if (refcount_dec_and_test(&ppi_nmi_refs[idx]))
			desc->handle_irq = handle_percpu_devid_irq;
	} else {
		desc->handle_irq = handle_fasteoi_irq;
	}

	gic_irq_set_prio(d, GICD_INT_DEF_PRI);
	return 0;
}

static void gic_eoi_irq(struct irq_data *d)
{
	gic_write_eoir(static_cast<u32>(d->hwirq));
}

static void gic_eoimode1_eoi_irq(struct irq_data *d)
{
	// LPIs have no active state; a guest's interrupt stays active for the guest.
	if (d->hwirq >= GIC_LPI_BASE_INTID || irqd_is_forwarded_to_vcpu(d))
		return;
	gic_write_dir(static_cast<u32>(d->hwirq));
}

static int gic_set_type(struct irq_data *d, unsigned int type)
{
	enum gic_intid_range range;
	unsigned int irq = static_cast<unsigned int>(d->hwirq);
	void (*rwp_wait)(void);
	char *base;
	u32 offset, index;
	int ret;

	range = get_intid_range(d);

	// SGIs are always edge-triggered.
	if (range == SGI_RANGE)
		return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;

	if ((range == SPI_RANGE || range == ESPI_RANGE) &&
	    type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
		return -EINVAL;

	if (gic_irq_in_rdist(d)) {
		base = static_cast<char *>(gic_data_rdist_sgi_base());
		rwp_wait = gic_redist_wait_for_rwp;
	} else {
		base = static_cast<char *>(gic_data.dist_base);
		rwp_wait = gic_dist_wait_for_rwp;
	}

	offset = convert_offset_index(d->hwirq, GICD_ICFGR, &index);

	ret = gic_configure_irq(index, type, base + offset, rwp_wait);
	if (ret && (range == PPI_RANGE || range == EPPI_RANGE)) {
		// Firmware may own a PPI's configuration: not fatal.
		pr_warn("GIC: PPI INTID%d is secure or misconfigured\n", irq);
		ret = 0;
	}
	return ret;
}

static int gic_irq_set_vcpu_affinity(struct irq_data *d, void *vcpu)
{
	if (get_intid_range(d) == SGI_RANGE)
		return -EINVAL;

	if (vcpu)
		irqd_set_forwarded_to_vcpu(d);
	else
		irqd_clr_forwarded_to_vcpu(d);
	return 0;
}

static u64 gic_mpidr_to_affinity(unsigned long mpidr)
{
	return (MPIDR_AFFINITY_LEVEL(mpidr, 3) << GICD_IROUTER_AFF_SHIFT(3) |
		MPIDR_AFFINITY_LEVEL(mpidr, 2) << GICD_IROUTER_AFF_SHIFT(2) |
		MPIDR_AFFINITY_LEVEL(mpidr, 1) << GICD_IROUTER_AFF_SHIFT(1) |
		MPIDR_AFFINITY_LEVEL(mpidr, 0) << GICD_IROUTER_AFF_SHIFT(0));
}

static int gic_set_affinity(struct irq_data *d, const struct cpumask *mask_val, bool force)
{
	unsigned int cpu;
	u32 offset, index;
	char *reg;
	int enabled;
	u64 val;

	if (force)
		cpu = cpumask_first(mask_val);
	else
		cpu = cpumask_any_and(mask_val, cpu_online_mask);

	if (cpu >= nr_cpu_ids)
		return -EINVAL;

	if (gic_irq_in_rdist(d))
		return -EINVAL;

	// The routing change must not race with the interrupt firing.
	enabled = gic_peek_irq(d, GICD_ISENABLER);
	if (enabled)
		gic_mask_irq(d);

	offset = convert_offset_index(d->hwirq, GICD_IROUTER, &index);
	reg = static_cast<char *>(gic_dist_base(d)) + offset + (index * 8);
	val = gic_mpidr_to_affinity(cpu_logical_map(cpu));

	__raw_writeq(val, reg);

	// Unmasking waits for the write; without it the routing needs its own wait.
	if (enabled)
		gic_unmask_irq(d);
	else
		gic_dist_wait_for_rwp();

	irq_data_update_effective_affinity(d, cpumask_of(cpu));
	return IRQ_SET_MASK_OK_DONE;
}

static int gic_retrigger(struct irq_data *data)
{
	return !gic_irq_set_irqchip_state(data, IRQCHIP_STATE_PENDING, true);
}

/* ------------------------------------------------------------ IPIs */

#define MPIDR_TO_SGI_RS(mpidr) (MPIDR_RS(mpidr) << ICC_SGI1R_RS_SHIFT)
#define MPIDR_TO_SGI_CLUSTER_ID(mpidr) ((mpidr) & ~MPIDR_SGI_TARGET_MASK)

/* One register write reaches up to sixteen CPUs of one cluster. */
extern "C" u64 gic_sgi1r_value(u64 cluster_id, u16 tlist, unsigned int irq)
{
	return (MPIDR_TO_SGI_AFFINITY(cluster_id, 3) | MPIDR_TO_SGI_AFFINITY(cluster_id, 2) |
		static_cast<u64>(irq) << ICC_SGI1R_SGI_ID_SHIFT | MPIDR_TO_SGI_AFFINITY(cluster_id, 1) |
		MPIDR_TO_SGI_RS(cluster_id) | static_cast<u64>(tlist) << ICC_SGI1R_TARGET_LIST_SHIFT);
}

/*
 * The CPUs of the mask from `*base_cpu` on that share its cluster, as a
 * target list; `*base_cpu` is left on the last one taken.
 */
extern "C" u16 gic_compute_target_list(int *base_cpu, const struct cpumask *mask,
				       unsigned long cluster_id)
{
	int next_cpu, cpu = *base_cpu;
	unsigned long mpidr = cpu_logical_map(cpu);
	u16 tlist = 0;

	while (cpu < static_cast<int>(nr_cpu_ids)) {
		tlist |= 1 << (mpidr & MPIDR_SGI_TARGET_MASK);

		next_cpu = static_cast<int>(cpumask_next(cpu, mask));
		if (next_cpu >= static_cast<int>(nr_cpu_ids))
			goto out;
		cpu = next_cpu;

		mpidr = cpu_logical_map(cpu);
		if (cluster_id != MPIDR_TO_SGI_CLUSTER_ID(mpidr)) {
			cpu--;
			goto out;
		}
	}
out:
	*base_cpu = cpu;
	return tlist;
}

static void gic_ipi_send_mask(struct irq_data *d, const struct cpumask *mask)
{
	int cpu;

	if (WARN_ON(d->hwirq >= GIC_NR_SGIS))
		return;

	// Normal-memory stores must be visible before the interrupt arrives.
	dsb(ishst);

	for (cpu = static_cast<int>(cpumask_first(mask)); cpu < static_cast<int>(nr_cpu_ids);
	     cpu = static_cast<int>(cpumask_next(cpu, mask))) {
		u64 cluster_id = MPIDR_TO_SGI_CLUSTER_ID(cpu_logical_map(cpu));
		u16 tlist = gic_compute_target_list(&cpu, mask, cluster_id);

		gic_write_sgi1r(gic_sgi1r_value(cluster_id, tlist, static_cast<unsigned int>(d->hwirq)));
	}

	isb();
}

/* ------------------------------------------------------------ root handler */

static void gic_deactivate_unhandled(u32 irqnr)
{
	if (static_branch_likely(&supports_deactivate_key)) {
		if (irqnr < GIC_LPI_BASE_INTID)	// an LPI has no active state to deactivate
			gic_write_dir(irqnr);
	} else {
		gic_write_eoir(irqnr);
	}
}

/* An NMI: priority drop at once, then its handler in NMI context. */
static void gic_handle_nmi(u32 irqnr, struct pt_regs *regs)
{
	int err;

	if (static_branch_likely(&supports_deactivate_key))
		gic_write_eoir(irqnr);
	else
		isb();

	err = handle_domain_nmi(gic_data.domain, irqnr, regs);
	if (err) {
		if (!gic_unexpected_nmi_warned) {
			gic_unexpected_nmi_warned = true;
			WARN(true, "Unexpected pseudo-NMI (irqnr %u)\n", irqnr);
		}
		gic_deactivate_unhandled(irqnr);
	}
}

static bool gic_is_special_intid(u32 irqnr)
{
	return irqnr >= GIC_FIRST_SPECIAL_INTID && irqnr <= GIC_LAST_SPECIAL_INTID;
}

/*
 * Taken while the interrupted context masked interrupts by priority: only
 * a pseudo-NMI can have got in, and the exception code has entered NMI
 * context for it. Acknowledge with the mask at interrupts-off so that an
 * ordinary interrupt that became pending meanwhile stays pending.
 */
static void gic_handle_masked_nmi(struct pt_regs *regs)
{
	u32 pmr = gic_read_pmr();
	u32 irqnr;

	gic_write_pmr(gic_prio_irqoff());
	isb();
	irqnr = static_cast<u32>(gic_read_iar());
	gic_write_pmr(pmr);
	if (!gic_is_special_intid(irqnr))
		gic_handle_nmi(irqnr, regs);
}

static void gic_handle_irq(struct pt_regs *regs)
{
	u32 irqnr;

	if (gic_supports_nmi() && unlikely(!interrupts_enabled(regs))) {
		gic_handle_masked_nmi(regs);
		return;
	}

	irqnr = static_cast<u32>(gic_read_iar());

	if (gic_supports_nmi() && unlikely(gic_read_rpr() == gic_nmi_rpr())) {
		if (gic_is_special_intid(irqnr))
			return;
		arm64_enter_nmi(regs);
		gic_handle_nmi(irqnr, regs);
		arm64_exit_nmi(regs);
		return;
	}

	// Masked by priority from here on, so that NMIs can preempt the
	// ordinary handler.
	if (irqs_masked_by_priority()) {
		gic_write_pmr(gic_prio_irqoff());
		gic_arch_enable_irqs();
	}

	if (gic_is_special_intid(irqnr))
		return;

	if (static_branch_likely(&supports_deactivate_key))
		gic_write_eoir(irqnr);
	else
		isb();

	if (handle_domain_irq(gic_data.domain, irqnr, regs)) {
		if (!gic_unexpected_irq_warned) {
			gic_unexpected_irq_warned = true;
			WARN(true, "Unexpected interrupt (irqnr %u)\n", irqnr);
		}
		gic_deactivate_unhandled(irqnr);
	}
}

/* ------------------------------------------------------------ set-up */

static u32 gic_get_pribits(void)
{
	u32 pribits;

	// ICC_CTLR_EL1.PRIbits: the number of priority bits implemented, minus one.
	pribits = gic_read_ctlr();
	pribits &= ICC_CTLR_EL1_PRI_BITS_MASK;
	pribits >>= ICC_CTLR_EL1_PRI_BITS_SHIFT;
	pribits++;
	return pribits;
}

static bool gic_has_group0(void)
{
	u32 val;
	u32 old_pmr;

	old_pmr = gic_read_pmr();

	/*
	 * With only the non-secure view of priorities, the lowest implemented
	 * priority bit cannot be written: a read-back of zero tells.
	 */
	gic_write_pmr(1u << (8 - gic_get_pribits()));
	val = gic_read_pmr();

	gic_write_pmr(old_pmr);

	return val != 0;
}

static void gic_dist_init(void)
{
	char *base = static_cast<char *>(gic_data.dist_base);
	unsigned int i;
	u64 affinity;
	u32 val;

	writel_relaxed(0, base + GICD_CTLR);
	gic_dist_wait_for_rwp();

	// Every shared interrupt non-secure group 1: GICD_IGROUPR<n> has a bit per INTID.
	for (i = GIC_SPI_BASE_INTID; i < gic_irq_lines(); i += 32)
		writel_relaxed(~0u, base + GICD_IGROUPR + i / 8);

	// Extended SPIs: the nE block mirrors the set-up of the SPIs.
	for (i = 0; i < gic_espi_lines(); i += 32) {
		writel_relaxed(~0u, base + GICD_ICENABLERnE + i / 8);
		writel_relaxed(~0u, base + GICD_ICACTIVERnE + i / 8);
	}
	for (i = 0; i < gic_espi_lines(); i += 32)
		writel_relaxed(~0u, base + GICD_IGROUPRnE + i / 8);
	for (i = 0; i < gic_espi_lines(); i += 16)
		writel_relaxed(0, base + GICD_ICFGRnE + i / 4);
	for (i = 0; i < gic_espi_lines(); i += 4)
		writel_relaxed(GICD_INT_DEF_PRI_X4, base + GICD_IPRIORITYRnE + i);

	gic_dist_config(base, static_cast<int>(gic_irq_lines()), gic_dist_wait_for_rwp);

	// GICD_CTLR.ARE_NS: affinity routing (GICD_IROUTER, system-register SGIs)
	// for the non-secure state, then both group 1 enables.
	val = GICD_CTLR_ARE_NS | GICD_CTLR_ENABLE_G1A | GICD_CTLR_ENABLE_G1;
	if (gic_data.rdists.gicd_typer2 & GICD_TYPER2_nASSGIcap) {
		pr_info("Enabling SGIs without active state\n");
		val |= GICD_CTLR_nASSGIreq;
	}

	writel_relaxed(val, base + GICD_CTLR);

	// Route every shared interrupt to the boot CPU.
	affinity = gic_mpidr_to_affinity(cpu_logical_map(smp_processor_id()));
	for (i = GIC_SPI_BASE_INTID; i < gic_irq_lines(); i++)
		__raw_writeq(affinity, base + GICD_IROUTER + i * 8);
	for (i = 0; i < gic_espi_lines(); i++)
		__raw_writeq(affinity, base + GICD_IROUTERnE + i * 8);
}

static int gic_iterate_rdists(int (*fn)(struct redist_region *, void *))
{
	int ret = -ENODEV;
	u32 i;

	for (i = 0; i < gic_data.nr_redist_regions; i++) {
		char *ptr = static_cast<char *>(gic_data.redist_regions[i].redist_base);
		u64 typer;
		u32 reg;

		reg = readl_relaxed(ptr + GICR_PIDR2) & GIC_PIDR2_ARCH_MASK;
		if (reg != GIC_PIDR2_ARCH_GICv3 && reg != GIC_PIDR2_ARCH_GICv4) {
			pr_warn("No redistributor present @%p\n", ptr);
			break;
		}

		do {
			typer = __raw_readq(ptr + GICR_TYPER);
			ret = fn(gic_data.redist_regions + i, ptr);
			if (!ret)
				return 0;

			if (gic_data.redist_regions[i].single_redist)
				break;

			if (gic_data.redist_stride) {
				ptr += gic_data.redist_stride;
			} else {
				ptr += SZ_64K_GICR * 2; // Skip RD_base + SGI_base
				if (typer & GICR_TYPER_VLPIS)
					ptr += SZ_64K_GICR * 2; // Skip VLPI_base + reserved page
			}
		} while (!(typer & GICR_TYPER_LAST));
	}

	return ret ? -ENODEV : 0;
}

static int __gic_populate_rdist(struct redist_region *region, void *ptr)
{
	unsigned long mpidr = cpu_logical_map(smp_processor_id());
	u64 typer;
	u32 aff;

	// The affinity fields as GICR_TYPER packs them: Aff3.Aff2.Aff1.Aff0.
	aff = static_cast<u32>(MPIDR_AFFINITY_LEVEL(mpidr, 3) << GICR_TYPER_AFF_SHIFT(3) |
			       MPIDR_AFFINITY_LEVEL(mpidr, 2) << GICR_TYPER_AFF_SHIFT(2) |
			       MPIDR_AFFINITY_LEVEL(mpidr, 1) << GICR_TYPER_AFF_SHIFT(1) |
			       MPIDR_AFFINITY_LEVEL(mpidr, 0) << GICR_TYPER_AFF_SHIFT(0));

	typer = __raw_readq(static_cast<char *>(ptr) + GICR_TYPER);
	if ((typer >> GICR_TYPER_AFFINITY_SHIFT) == aff) {
		u64 offset = static_cast<u64>(static_cast<char *>(ptr) -
					      static_cast<char *>(region->redist_base));

		raw_spin_lock_init(&gic_data_rdist()->rd_lock);
		gic_data_rdist()->rd_base = ptr;
		gic_data_rdist()->phys_base = region->phys_base + offset;

		pr_info("CPU%d: found redistributor %lx region %d:%pa\n", smp_processor_id(), mpidr,
			static_cast<int>(region - gic_data.redist_regions), &gic_data_rdist()->phys_base);
		return 0;
	}

	return 1;
}

static int gic_populate_rdist(void)
{
	if (gic_iterate_rdists(__gic_populate_rdist) == 0)
		return 0;

	WARN(true, "CPU%d: mpidr %lx has no re-distributor!\n", smp_processor_id(),
	     static_cast<unsigned long>(cpu_logical_map(smp_processor_id())));
	return -ENODEV;
}

static int __gic_update_rdist_properties(struct redist_region *region, void *ptr)
{
	u64 typer = __raw_readq(static_cast<char *>(ptr) + GICR_TYPER);

	gic_data.rdists.has_vlpis &= !!(typer & GICR_TYPER_VLPIS);

	// A redistributor with RVPEID takes direct LPI commands too.
	gic_data.rdists.has_rvpeid &= !!(typer & GICR_TYPER_RVPEID);
	gic_data.rdists.has_direct_lpi &= (!!(typer & GICR_TYPER_DirectLPIS) | gic_data.rdists.has_rvpeid);
	gic_data.rdists.has_vpend_valid_dirty &= !!(typer & GICR_TYPER_DIRTY);

	// RVPEID without VLPIS cannot be used: treat the redistributors as plain GICv3.
	if (WARN_ON_ONCE(gic_data.rdists.has_rvpeid && !gic_data.rdists.has_vlpis)) {
		gic_data.rdists.has_direct_lpi = false;
		gic_data.rdists.has_vlpis = false;
		gic_data.rdists.has_rvpeid = false;
	}

	gic_data.ppi_nr = min(static_cast<unsigned int>(GICR_TYPER_NR_PPIS(typer)), gic_data.ppi_nr);

	return 1;
}

static void gic_update_rdist_properties(void)
{
	gic_data.ppi_nr = ~0u;
	gic_iterate_rdists(__gic_update_rdist_properties);
	if (WARN_ON(gic_data.ppi_nr == ~0u))
		gic_data.ppi_nr = 0;
	pr_info("%d PPIs implemented\n", gic_data.ppi_nr);
	if (gic_data.rdists.has_vlpis)
		pr_info("GICv4 features: %s%s%s\n", gic_data.rdists.has_direct_lpi ? "DirectLPI " : "",
			gic_data.rdists.has_rvpeid ? "RVPEID " : "",
			gic_data.rdists.has_vpend_valid_dirty ? "Valid+Dirty " : "");
}

/* Check whether it's single security state view. */
static inline bool gic_dist_security_disabled(void)
{
	return readl_relaxed(static_cast<char *>(gic_data.dist_base) + GICD_CTLR) & GICD_CTLR_DS;
}

static void gic_cpu_sys_reg_init(void)
{
	unsigned int cpu = smp_processor_id();
	u64 mpidr = cpu_logical_map(cpu);
	u64 need_rss = MPIDR_RS(mpidr);
	bool group0;
	u32 pribits;
	unsigned int i;

	// ICC_SRE_EL1.SRE turns the system-register interface on; a higher
	// exception level may hold it off (ICC_SRE_EL2.Enable), and then it reads 0.
	if (!(gic_read_sre() & ICC_SRE_EL1_SRE)) {
		gic_write_sre(gic_read_sre() | ICC_SRE_EL1_SRE);
		if (!(gic_read_sre() & ICC_SRE_EL1_SRE))
			pr_err("GIC: unable to set SRE (disabled at EL2), panic ahead\n");
	}

	pribits = gic_get_pribits();

	group0 = gic_has_group0();

	if (!system_uses_irq_prio_masking()) {
		write_sysreg(DEFAULT_PMR_VALUE, SYS_ICC_PMR_EL1);
	} else if (gic_supports_nmi()) {
		// The distributor's and the CPU interface's views of priorities must agree.
		if (static_branch_unlikely(&gic_nonsecure_priorities))
			WARN_ON(!group0 || gic_dist_security_disabled());
		else
			WARN_ON(group0 && !gic_dist_security_disabled());
	}

	// Firmware may leave a binary point that stops preemption.
	gic_write_bpr1(0);

	if (static_branch_likely(&supports_deactivate_key)) {
		// ICC_CTLR_EL1.EOImode 1: EOIR only drops the priority; irq_eoi
		// deactivates through DIR. With 0, EOIR does both.
		gic_write_ctlr(ICC_CTLR_EL1_EOImode_drop);
	} else {
		gic_write_ctlr(ICC_CTLR_EL1_EOImode_drop_dir);
	}

	/*
	 * ICC_AP0R<n>_EL1 and ICC_AP1R<n>_EL1 hold one bit per preemption
	 * level: 5 priority bits need only AP<g>R0, 6 need R0-R1, 7 (or 8)
	 * all four. Group 0's active priorities first, then group 1's.
	 */
	if (group0) {
		switch (pribits) {
		case 8:
		case 7:
			write_sysreg(0, SYS_ICC_AP0R3_EL1);
			write_sysreg(0, SYS_ICC_AP0R2_EL1);
			[[fallthrough]];
		case 6:
			write_sysreg(0, SYS_ICC_AP0R1_EL1);
			[[fallthrough]];
		case 5:
		case 4:
			write_sysreg(0, SYS_ICC_AP0R0_EL1);
		}
		isb();
	}

	switch (pribits) {
	case 8:
	case 7:
		write_sysreg(0, SYS_ICC_AP1R3_EL1);
		write_sysreg(0, SYS_ICC_AP1R2_EL1);
		[[fallthrough]];
	case 6:
		write_sysreg(0, SYS_ICC_AP1R1_EL1);
		[[fallthrough]];
	case 5:
	case 4:
		write_sysreg(0, SYS_ICC_AP1R0_EL1);
	}
	isb();

	// Group 1 on: interrupts can now reach this CPU.
	gic_write_grpen1(1);

	per_cpu(gic_has_rss, cpu) = !!(gic_read_ctlr() & ICC_CTLR_EL1_RSS);

	// Without range selectors an SGI reaches only Aff0 values 0-15.
	for_each_online_cpu(i) {
		bool have_rss = per_cpu(gic_has_rss, i) && per_cpu(gic_has_rss, cpu);

		need_rss |= MPIDR_RS(cpu_logical_map(i));
		if (need_rss && !have_rss)
			pr_crit("CPU%d (%lx) can't SGI CPU%d (%lx), no RSS\n", cpu,
				static_cast<unsigned long>(mpidr), i,
				static_cast<unsigned long>(cpu_logical_map(i)));
	}

	// A distributor without range selectors may drop SGIs with a non-zero RS.
	static bool rss_reported;
	if (need_rss && (!gic_data.has_rss) && !rss_reported) {
		rss_reported = true;
		pr_crit("RSS is required but GICD doesn't support it\n");
	}
}

static void gic_cpu_init(void);

static int gic_starting_cpu(unsigned int)
{
	gic_cpu_init();
	// PENDING(msi): its_cpu_init (the ITS) when the distributor supports LPIs.
	return 0;
}

extern "C" bool gic_dist_supports_lpis(void)
{
	return (!!(readl_relaxed(static_cast<char *>(gic_data.dist_base) + GICD_TYPER) & GICD_TYPER_LPIS) &&
		!gicv3_nolpi);
}

static void gic_cpu_init(void)
{
	char *rbase;
	unsigned int i;

	if (gic_populate_rdist())
		return;

	gic_enable_redist(true);

	if ((gic_data.ppi_nr > 16 || gic_espi_lines() != 0) &&
	    !(gic_read_ctlr() & ICC_CTLR_EL1_ExtRange))
		pr_warn("Distributor has extended ranges, but CPU%d doesn't\n", smp_processor_id());

	rbase = static_cast<char *>(gic_data_rdist_sgi_base());

	// SGIs and PPIs non-secure group 1.
	for (i = 0; i < gic_data.ppi_nr + 16; i += 32)
		writel_relaxed(~0u, rbase + GICR_IGROUPR0 + i / 8);

	gic_cpu_config(rbase, static_cast<int>(gic_data.ppi_nr + 16), gic_redist_wait_for_rwp);

	gic_cpu_sys_reg_init();

	// PENDING(msi): its_cpu_init (the ITS) when the distributor supports LPIs.
}

static void __init gic_smp_init(void)
{
	struct irq_fwspec sgi_fwspec = {};
	int base_sgi;

	sgi_fwspec.fwnode = gic_data.fwnode;
	sgi_fwspec.param_count = 1;
	sgi_fwspec.param[0] = 0;

	// SGIs 0-7 are the IPIs.
	base_sgi = __irq_domain_alloc_irqs(gic_data.domain, -1, 8, NUMA_NO_NODE, &sgi_fwspec, false, nullptr);
	if (WARN_ON(base_sgi <= 0))
		return;

	set_smp_ipi_range(base_sgi, 8);
}

static struct irq_chip gic_chip = {
	.name = "GICv3",
	.irq_mask = gic_mask_irq,
	.irq_unmask = gic_unmask_irq,
	.irq_eoi = gic_eoi_irq,
	.irq_set_affinity = gic_set_affinity,
	.irq_retrigger = gic_retrigger,
	.irq_set_type = gic_set_type,
	.irq_get_irqchip_state = gic_irq_get_irqchip_state,
	.irq_set_irqchip_state = gic_irq_set_irqchip_state,
	.ipi_send_mask = gic_ipi_send_mask,
	.flags = GIC_CHIP_FLAGS,
};

static struct irq_chip gic_eoimode1_chip = {
	.name = "GICv3",
	.irq_mask = gic_eoimode1_mask_irq,
	.irq_unmask = gic_unmask_irq,
	.irq_eoi = gic_eoimode1_eoi_irq,
	.irq_set_affinity = gic_set_affinity,
	.irq_retrigger = gic_retrigger,
	.irq_set_type = gic_set_type,
	.irq_get_irqchip_state = gic_irq_get_irqchip_state,
	.irq_set_irqchip_state = gic_irq_set_irqchip_state,
	.irq_set_vcpu_affinity = gic_irq_set_vcpu_affinity,
	.ipi_send_mask = gic_ipi_send_mask,
	.flags = GIC_CHIP_FLAGS,
};

static int gic_irq_domain_map(struct irq_domain *d, unsigned int irq, irq_hw_number_t hw)
{
	struct irq_chip *chip = &gic_chip;
	struct irq_data *irqd = irq_desc_get_irq_data(irq_to_desc(irq));

	if (static_branch_likely(&supports_deactivate_key))
		chip = &gic_eoimode1_chip;

	switch (gic_intid_class(hw)) {
	case SGI_RANGE:
	case PPI_RANGE:
	case EPPI_RANGE:
		irq_set_percpu_devid(irq);
		irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_percpu_devid_irq, nullptr,
				    nullptr);
		break;

	case SPI_RANGE:
	case ESPI_RANGE:
		irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_fasteoi_irq, nullptr, nullptr);
		irq_set_probe(irq);
		irqd_set_single_target(irqd);
		break;

	case LPI_RANGE:
		if (!gic_dist_supports_lpis())
			return -EPERM;
		irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_fasteoi_irq, nullptr, nullptr);
		break;

	default:
		return -EPERM;
	}

	// A software retrigger outside interrupt context would break the acknowledge/EOI order.
	irqd_set_handle_enforce_irqctx(irqd);
	return 0;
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
	case 2: // ESPI
		*hwirq = fwspec->param[1] + GIC_ESPI_BASE_INTID;
		break;
	case 3: // EPPI
		*hwirq = fwspec->param[1] + GIC_EPPI_BASE_INTID;
		break;
	case GIC_IRQ_TYPE_LPI: // LPI
		*hwirq = fwspec->param[1];
		break;
	case GIC_IRQ_TYPE_PARTITION:
		*hwirq = fwspec->param[1];
		if (fwspec->param[1] >= 16)
			*hwirq += GIC_EPPI_BASE_INTID - 16;
		else
			*hwirq += 16;
		break;
	default:
		return -EINVAL;
	}

	*type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;

	// A missing trigger type is a device-tree error, except for partitioned PPIs.
	WARN_ON(*type == IRQ_TYPE_NONE && fwspec->param[0] != GIC_IRQ_TYPE_PARTITION);
	return 0;
}

static int gic_irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec,
				    unsigned long *hwirq, unsigned int *type)
{
	return gic_fwspec_translate(fwspec, hwirq, type, gic_of_translate, pr_fmt(""));
}

static int gic_irq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
				void *arg)
{
	return gic_irq_domain_alloc_range(domain, virq, nr_irqs, arg, gic_irq_domain_map);
}

static void gic_irq_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	unsigned int i;

	for (i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_domain_get_irq_data(domain, virq + i);
		irq_domain_reset_irq_data(d);
	}
}

static int gic_irq_domain_select(struct irq_domain *d, struct irq_fwspec *fwspec,
				 enum irq_domain_bus_token bus_token)
{
	if (fwspec->fwnode != d->fwnode)
		return 0;

	// Without a device tree there is only the root domain.
	if (!is_of_node(fwspec->fwnode))
		return 1;

	/*
	 * PPI partitions (a specifier whose fourth cell names a partition
	 * selects that partition's domain) are not built. None are created,
	 * so every device-tree specifier of this controller selects the root.
	 */
	return d == gic_data.domain;
}

static const struct irq_domain_ops gic_irq_domain_ops = {
	.select = gic_irq_domain_select,
	.alloc = gic_irq_domain_alloc,
	.free = gic_irq_domain_free,
	.translate = gic_irq_domain_translate,
};

static bool gic_enable_quirk_msm8996(void *data)
{
	struct gic_chip_data *d = static_cast<struct gic_chip_data *>(data);

	d->flags |= FLAGS_WORKAROUND_GICR_WAKER_MSM8996;
	return true;
}

static bool gic_enable_quirk_cavium_38539(void *data)
{
	struct gic_chip_data *d = static_cast<struct gic_chip_data *>(data);

	d->flags |= FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539;
	return true;
}

static bool gic_enable_quirk_hip06_07(void *data)
{
	struct gic_chip_data *d = static_cast<struct gic_chip_data *>(data);

	// These distributors claim extended SPIs they do not have.
	if (d->rdists.gicd_typer & GICD_TYPER_ESPI) {
		d->rdists.gicd_typer &= ~(0x3U << 8);
		return true;
	}
	return false;
}

static const struct gic_quirk gic_quirks[] = {
	{
		.desc = "GICv3: Qualcomm MSM8996 broken firmware",
		.compatible = "qcom,msm8996-gic-v3",
		.init = gic_enable_quirk_msm8996,
	},
	{
		.desc = "GICv3: HIP06 erratum 161010803",
		.init = gic_enable_quirk_hip06_07,
		.iidr = 0x0204043b,
		.mask = 0xffffffff,
	},
	{
		.desc = "GICv3: HIP07 erratum 161010803",
		.init = gic_enable_quirk_hip06_07,
		.iidr = 0x00000000,
		.mask = 0xffffffff,
	},
	{
		.desc = "GICv3: Cavium erratum 38539",
		.init = gic_enable_quirk_cavium_38539,
		.iidr = 0xa000034c,
		.mask = 0xe8f00fff,
	},
	{}
};

static void gic_enable_nmi_support(void)
{
	unsigned int i;

	if (!system_uses_irq_prio_masking())
		return;

	ppi_nmi_refs = static_cast<refcount_t *>(kcalloc(gic_data.ppi_nr, sizeof(*ppi_nmi_refs), GFP_KERNEL));
	if (!ppi_nmi_refs)
		return;

	for (i = 0; i < gic_data.ppi_nr; i++)
		refcount_set(&ppi_nmi_refs[i], 0);

	// With priority-mask hint enabled, a PMR write needs a barrier to take effect in order.
	if (gic_read_ctlr() & ICC_CTLR_EL1_PMHE_MASK)
		static_branch_enable(&gic_pmr_sync);

	pr_info("Pseudo-NMIs enabled using %s ICC_PMR_EL1 synchronisation\n",
		static_branch_unlikely(&gic_pmr_sync) ? "forced" : "relaxed");

	// Security on with group 0 visible: the CPU interface sees secure priorities, the distributor's are shifted.
	if (gic_has_group0() && !gic_dist_security_disabled())
		static_branch_enable(&gic_nonsecure_priorities);

	static_branch_enable(&supports_pseudo_nmis);

	if (static_branch_likely(&supports_deactivate_key))
		gic_eoimode1_chip.flags |= IRQCHIP_SUPPORTS_NMI;
	else
		gic_chip.flags |= IRQCHIP_SUPPORTS_NMI;
}

static int __init gic_init_bases(void *dist_base, struct redist_region *rdist_regs, u32 nr_redist_regions,
				 u64 redist_stride, struct fwnode_handle *handle)
{
	u32 typer;
	int err;

	if (!is_hyp_mode_available())
		static_branch_disable(&supports_deactivate_key);

	if (static_branch_likely(&supports_deactivate_key))
		pr_info("GIC: Using split EOI/Deactivate mode\n");

	gic_data.fwnode = handle;
	gic_data.dist_base = dist_base;
	gic_data.redist_regions = rdist_regs;
	gic_data.nr_redist_regions = nr_redist_regions;
	gic_data.redist_stride = redist_stride;

	typer = readl_relaxed(static_cast<char *>(gic_data.dist_base) + GICD_TYPER);
	gic_data.rdists.gicd_typer = typer;

	gic_enable_quirks(readl_relaxed(static_cast<char *>(gic_data.dist_base) + GICD_IIDR), gic_quirks, &gic_data);

	pr_info("%d SPIs implemented\n", gic_irq_lines() - 32);
	pr_info("%d Extended SPIs implemented\n", gic_espi_lines());

	// Some distributors abort on a read of GICD_TYPER2.
	if (!(gic_data.flags & FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539))
		gic_data.rdists.gicd_typer2 = readl_relaxed(static_cast<char *>(gic_data.dist_base) + GICD_TYPER2);

	gic_data.domain = irq_domain_create_tree(handle, &gic_irq_domain_ops, &gic_data);
	gic_data.rdists.rdist = &gic_rdist;
	gic_data.rdists.has_rvpeid = true;
	gic_data.rdists.has_vlpis = true;
	gic_data.rdists.has_direct_lpi = true;
	gic_data.rdists.has_vpend_valid_dirty = true;

	if (WARN_ON(!gic_data.domain)) {
		err = -ENOMEM;
		goto out_free;
	}

	irq_domain_update_bus_token(gic_data.domain, DOMAIN_BUS_WIRED);

	gic_data.has_rss = !!(typer & GICD_TYPER_RSS);
	pr_info("Distributor has %sRange Selector support\n", gic_data.has_rss ? "" : "no ");

	if (typer & GICD_TYPER_MBIS) {
		// PENDING(msi): mbi_init (message-based interrupts).
		pr_err("Failed to initialize MBIs\n");
	}

	set_handle_irq(gic_handle_irq);

	gic_update_rdist_properties();

	gic_dist_init();
	gic_cpu_init();
	// Every CPU that starts brings up its own redistributor and CPU interface.
	cpuhp_setup_state_nocalls(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gicv3:starting",
				  gic_starting_cpu, nullptr);
	gic_smp_init();
	// PENDING(pm): the CPU power-management notifier (CPU idle states that lose the GIC's state).

	if (gic_dist_supports_lpis()) {
		// PENDING(msi): its_init and its_cpu_init (the ITS).
	} else {
		// PENDING(msi): gicv2m_init (GICv2m MSI frames).
	}

	gic_enable_nmi_support();

	return 0;

out_free:
	if (gic_data.domain)
		irq_domain_remove(gic_data.domain);
	return err;
}

static int __init gic_validate_dist_version(void *dist_base)
{
	u32 reg = readl_relaxed(static_cast<char *>(dist_base) + GICD_PIDR2) & GIC_PIDR2_ARCH_MASK;

	if (reg != GIC_PIDR2_ARCH_GICv3 && reg != GIC_PIDR2_ARCH_GICv4)
		return -ENODEV;

	return 0;
}

static void __init gic_of_setup_kvm_info(struct device_node *node)
{
	int ret;
	struct resource r;
	u32 gicv_idx;

	gic_v3_kvm_info.type = GIC_V3;

	gic_v3_kvm_info.maint_irq = irq_of_parse_and_map(node, 0);
	if (!gic_v3_kvm_info.maint_irq)
		return;

	if (of_property_read_u32(node, "#redistributor-regions", &gicv_idx))
		gicv_idx = 1;

	gicv_idx += 3; // after the distributor, the redistributor regions, GICC and GICH
	ret = of_address_to_resource(node, static_cast<int>(gicv_idx), &r);
	if (!ret)
		gic_v3_kvm_info.vcpu = r;

	gic_v3_kvm_info.has_v4 = gic_data.rdists.has_vlpis;
	gic_v3_kvm_info.has_v4_1 = gic_data.rdists.has_rvpeid;
	// PENDING(kvm): vgic_set_kvm_info (the hypervisor).
}

static int __init gic_of_init(struct device_node *node, struct device_node *parent)
{
	void *dist_base;
	struct redist_region *rdist_regs;
	u64 redist_stride;
	u32 nr_redist_regions;
	int err, i;

	dist_base = of_iomap(node, 0);
	if (!dist_base) {
		pr_err("%pOF: unable to map gic dist registers\n", node);
		return -ENXIO;
	}

	err = gic_validate_dist_version(dist_base);
	if (err) {
		pr_err("%pOF: no distributor detected, giving up\n", node);
		goto out_unmap_dist;
	}

	if (of_property_read_u32(node, "#redistributor-regions", &nr_redist_regions))
		nr_redist_regions = 1;

	rdist_regs = static_cast<struct redist_region *>(kcalloc(nr_redist_regions, sizeof(*rdist_regs), GFP_KERNEL));
	if (!rdist_regs) {
		err = -ENOMEM;
		goto out_unmap_dist;
	}

	for (i = 0; i < static_cast<int>(nr_redist_regions); i++) {
		struct resource res;
		int ret;

		ret = of_address_to_resource(node, 1 + i, &res);
		rdist_regs[i].redist_base = of_iomap(node, 1 + i);
		if (ret || !rdist_regs[i].redist_base) {
			pr_err("%pOF: couldn't map region %d\n", node, i);
			err = -ENODEV;
			goto out_unmap_rdist;
		}
		rdist_regs[i].phys_base = res.start;
	}

	if (of_property_read_u64(node, "redistributor-stride", &redist_stride))
		redist_stride = 0;

	gic_enable_of_quirks(node, gic_quirks, &gic_data);

	err = gic_init_bases(dist_base, rdist_regs, nr_redist_regions, redist_stride, &node->fwnode);
	if (err)
		goto out_unmap_rdist;

	// No gic_populate_ppi_partitions: PPI partitions (a "ppi-partitions"
	// child) are not built, and every PPI belongs to the root domain.

	if (static_branch_likely(&supports_deactivate_key))
		gic_of_setup_kvm_info(node);
	return 0;

out_unmap_rdist:
	for (i = 0; i < static_cast<int>(nr_redist_regions); i++)
		if (rdist_regs[i].redist_base)
			iounmap(rdist_regs[i].redist_base);
	kfree(rdist_regs);
out_unmap_dist:
	iounmap(dist_base);
	return err;
}

IRQCHIP_DECLARE(gic_v3, "arm,gic-v3", gic_of_init);
// PENDING(acpi): gic_acpi_init, the probe from the MADT distributor entry
// (acpi_validate_gic_table), for machines described by ACPI.

static int __init gicv3_nolpi_cfg(char *buf)
{
	return kstrtobool(buf, &gicv3_nolpi);
}
early_param("irqchip.gicv3_nolpi", gicv3_nolpi_cfg);
