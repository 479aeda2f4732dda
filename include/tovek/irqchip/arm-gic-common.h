/*
 * What the GICv2 and GICv3 drivers share: the per-interrupt register
 * layout of the distributor, the default configuration, quirk tables and
 * the description handed to the hypervisor.
 */
#pragma once

#include <tovek/ioport.h>
#include <tovek/types.h>

struct device_node;
struct irq_domain;
struct irq_fwspec;

/*
 * GIC architecture, INTIDs: SGIs are 0-15, PPIs 16-31 and SPIs 32-1019;
 * 1020-1023 are special (1023: nothing pending) and never name an interrupt.
 */
#define GIC_NR_SGIS 16
#define GIC_SPI_BASE_INTID 32
#define GIC_FIRST_SPECIAL_INTID 1020
#define GIC_LAST_SPECIAL_INTID 1023

/* GICD_TYPER.ITLinesNumber, bits 4:0 on both versions. */
#define GICD_TYPER_ITLINES_MASK 0x1f

#define GICD_INT_DEF_PRI 0xa0
#define GICD_INT_DEF_PRI_X4 ((GICD_INT_DEF_PRI << 24) | (GICD_INT_DEF_PRI << 16) | \
			     (GICD_INT_DEF_PRI << 8) | GICD_INT_DEF_PRI)
#define GICD_INT_EN_CLR_X32 0xffffffff
#define GICD_INT_EN_SET_SGI 0x0000ffff
#define GICD_INT_EN_CLR_PPI 0xffff0000
#define GICD_INT_ACTLR_X32 0xffffffff

/* Offsets both distributors (and the GICv3 SGI frame) share. */
#define GIC_DIST_ENABLE_SET 0x100
#define GIC_DIST_ENABLE_CLEAR 0x180
#define GIC_DIST_PENDING_SET 0x200
#define GIC_DIST_PENDING_CLEAR 0x280
#define GIC_DIST_ACTIVE_SET 0x300
#define GIC_DIST_ACTIVE_CLEAR 0x380
#define GIC_DIST_PRI 0x400
#define GIC_DIST_CONFIG 0xc00

/* A workaround: matched by device-tree compatible, or by the implementer's IIDR. */
struct gic_quirk {
	const char *desc;
	const char *compatible;
	bool (*init)(void *data);
	u32 iidr;
	u32 mask;
};

enum gic_type {
	GIC_V2,
	GIC_V3,
};

/* The controller as the hypervisor needs to know it. */
struct gic_kvm_info {
	enum gic_type type;
	struct resource vcpu;
	unsigned int maint_irq;
	struct resource vctrl;
	bool has_v4;
	bool has_v4_1;
};

extern "C" {
int gic_configure_irq(unsigned int irq, unsigned int type, void *base, void (*sync_access)(void));
void gic_dist_config(void *base, int gic_irqs, void (*sync_access)(void));
void gic_cpu_config(void *base, int nr, void (*sync_access)(void));
void gic_enable_of_quirks(const struct device_node *np, const struct gic_quirk *quirks, void *data);
void gic_enable_quirks(u32 iidr, const struct gic_quirk *quirks, void *data);
}

/*
 * Specifier decoding both drivers share: a lone SGI number and a firmware
 * GSI pair read alike on every GIC; a device-tree specifier goes to the
 * driver's own decoder, since each controller numbers its ranges its own way.
 * log_prefix starts the firmware-fault message as the driver's own lines start.
 */
using gic_of_translate_fn = int (*)(const struct irq_fwspec *fwspec, unsigned long *hwirq,
				    unsigned int *type);
int gic_fwspec_translate(const struct irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type,
			 gic_of_translate_fn of_translate, const char *log_prefix);

/* Maps nr_irqs consecutive interrupts from the first one the specifier (arg) names. */
using gic_map_fn = int (*)(struct irq_domain *d, unsigned int virq, unsigned long hw);
int gic_irq_domain_alloc_range(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
			       void *arg, gic_map_fn map);
