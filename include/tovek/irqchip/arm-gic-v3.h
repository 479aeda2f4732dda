/*
 * GICv3 and GICv4: the distributor (GICD) and redistributor (GICR)
 * registers, and the records the GICv3 driver shares with its ITS.
 */
#pragma once

#include <tovek/irqchip/arm-gic-common.h>
#include <tovek/spinlock.h>
#include <tovek/types.h>

/* Distributor. */
#define GICD_CTLR 0x0000
#define GICD_TYPER 0x0004
#define GICD_IIDR 0x0008
#define GICD_TYPER2 0x000c
#define GICD_IGROUPR 0x0080
#define GICD_ISENABLER 0x0100
#define GICD_ICENABLER 0x0180
#define GICD_ISPENDR 0x0200
#define GICD_ICPENDR 0x0280
#define GICD_ISACTIVER 0x0300
#define GICD_ICACTIVER 0x0380
#define GICD_IPRIORITYR 0x0400
#define GICD_ICFGR 0x0c00
#define GICD_IGROUPRnE 0x1000
#define GICD_ISENABLERnE 0x1200
#define GICD_ICENABLERnE 0x1400
#define GICD_ISPENDRnE 0x1600
#define GICD_ICPENDRnE 0x1800
#define GICD_ISACTIVERnE 0x1a00
#define GICD_ICACTIVERnE 0x1c00
#define GICD_IPRIORITYRnE 0x2000
#define GICD_ICFGRnE 0x3000
#define GICD_IROUTER 0x6000
#define GICD_IROUTERnE 0x8000
#define GICD_PIDR2 0xffe8

#define GICD_CTLR_RWP (1U << 31)
#define GICD_CTLR_nASSGIreq (1U << 8)
#define GICD_CTLR_DS (1U << 6)
#define GICD_CTLR_ARE_NS (1U << 4)
#define GICD_CTLR_ENABLE_G1A (1U << 1)
#define GICD_CTLR_ENABLE_G1 (1U << 0)

#define GICD_TYPER_ID_BITS(typer) ((((typer) >> 19) & 0x1f) + 1)
#define GICD_TYPER_RSS (1U << 26)
#define GICD_TYPER_LPIS (1U << 17)
#define GICD_TYPER_MBIS (1U << 16)
#define GICD_TYPER_ESPI (1U << 8)
#define GICD_TYPER_IRQS(typer) ((((typer) & GICD_TYPER_ITLINES_MASK) + 1) * 32)
#define GICD_TYPER_ESPIS(typer) (((typer) & GICD_TYPER_ESPI) ? (((typer) >> 27) + 1) * 32 : 0)

#define GICD_TYPER2_nASSGIcap (1U << 8)

#define GICD_IROUTER_SPI_MODE_ANY (1ULL << 31)
/* GICD_IROUTER<n>: Aff3 in bits 39:32, Aff2-Aff0 in bits 23:0, as MPIDR_EL1 holds them. */
#define GICD_IROUTER_AFF_SHIFT(level) ((level) == 3 ? 32 : 8 * (level))

#define GIC_PIDR2_ARCH_MASK 0xf0
#define GIC_PIDR2_ARCH_GICv3 0x30
#define GIC_PIDR2_ARCH_GICv4 0x40

/* Redistributor: the RD_base frame, then the SGI_base frame 64 KB above. */
#define GICR_CTLR 0x0000
#define GICR_IIDR 0x0004
#define GICR_TYPER 0x0008
#define GICR_WAKER 0x0014
#define GICR_PIDR2 GICD_PIDR2

#define GICR_CTLR_RWP (1U << 3)

#define GICR_TYPER_VLPIS (1U << 1)
#define GICR_TYPER_DIRTY (1U << 2)
#define GICR_TYPER_DirectLPIS (1U << 3)
#define GICR_TYPER_LAST (1U << 4)
/* GICR_TYPER.Affinity_Value, bits 63:32: Aff3.Aff2.Aff1.Aff0 of its CPU, a byte each. */
#define GICR_TYPER_AFFINITY_SHIFT 32
#define GICR_TYPER_AFF_SHIFT(level) (8 * (level))
#define GICR_TYPER_RVPEID (1U << 7)
#define GICR_TYPER_NR_PPIS(r) ({ unsigned int __ppinum = ((r) >> 27) & 0x1f; \
				 (__ppinum == 1 || __ppinum == 2) ? 16 + 32 * __ppinum : 16; })

#define GICR_WAKER_ProcessorSleep (1U << 1)
#define GICR_WAKER_ChildrenAsleep (1U << 2)

#define SZ_64K_GICR 0x10000
#define GICR_SGI_BASE_OFFSET SZ_64K_GICR
#define GICR_IGROUPR0 GICD_IGROUPR
#define GICR_ISENABLER0 GICD_ISENABLER
#define GICR_ICENABLER0 GICD_ICENABLER
#define GICR_ISACTIVER0 GICD_ISACTIVER
#define GICR_ICACTIVER0 GICD_ICACTIVER
#define GICR_IPRIORITYR0 GICD_IPRIORITYR
#define GICR_ICFGR0 GICD_ICFGR

/* ICC_CTLR_EL1 fields. */
#define ICC_CTLR_EL1_EOImode_SHIFT 1
#define ICC_CTLR_EL1_EOImode_drop_dir (0U << ICC_CTLR_EL1_EOImode_SHIFT)
#define ICC_CTLR_EL1_EOImode_drop (1U << ICC_CTLR_EL1_EOImode_SHIFT)
#define ICC_CTLR_EL1_PMHE_MASK (1U << 6)
#define ICC_CTLR_EL1_PRI_BITS_SHIFT 8
#define ICC_CTLR_EL1_PRI_BITS_MASK (0x7U << ICC_CTLR_EL1_PRI_BITS_SHIFT)
#define ICC_CTLR_EL1_RSS (1U << 18)
#define ICC_CTLR_EL1_ExtRange (1U << 19)

/*
 * ICC_SGI1R_EL1: TargetList 15:0, Aff1 23:16, INTID 27:24, Aff2 39:32,
 * IRM 40 (1: every PE but this one), RS 47:44, Aff3 55:48.
 */
#define ICC_SGI1R_TARGET_LIST_SHIFT 0
#define ICC_SGI1R_AFFINITY_1_SHIFT 16
#define ICC_SGI1R_SGI_ID_SHIFT 24
#define ICC_SGI1R_AFFINITY_2_SHIFT 32
#define ICC_SGI1R_IRQ_ROUTING_MODE_BIT 40
#define ICC_SGI1R_RS_SHIFT 44
#define ICC_SGI1R_AFFINITY_3_SHIFT 48

#define ICC_IAR1_EL1_SPURIOUS 0x3ff

/* Interrupt classes by hardware number. */
#define GIC_ESPI_BASE_INTID 4096
#define GIC_ESPI_NR 1024
#define GIC_EPPI_BASE_INTID 1056
#define GIC_EPPI_NR 64
#define GIC_LPI_BASE_INTID 8192	/* LPIs: 8192 and up, as many as GICD_TYPER.IDbits allow */

/* A region of redistributor frames as firmware describes it. */
struct redist_region {
	void *redist_base;
	phys_addr_t phys_base;
	bool single_redist;
};

/* One CPU's redistributor. */
struct rdist {
	raw_spinlock_t rd_lock;
	void *rd_base;
	struct page *pend_page;
	phys_addr_t phys_base;
	bool lpi_enabled;
	u64 vpe_table_mask;
	void *vpe_l1_base;
};

struct rdists {
	struct rdist *rdist;	/* per-CPU: reached with per_cpu_ptr */
	phys_addr_t prop_table_pa;
	void *prop_table_va;
	u64 flags;
	u32 gicd_typer;
	u32 gicd_typer2;
	bool has_vlpis;
	bool has_rvpeid;
	bool has_direct_lpi;
	bool has_vpend_valid_dirty;
};

struct irq_data;

extern "C" {
bool gic_dist_supports_lpis(void);
/* Called by the interrupt core for chips flagged IRQCHIP_GIC when an NMI is requested or freed. */
int gic_irq_nmi_setup(struct irq_data *d);
int gic_irq_nmi_teardown(struct irq_data *d);
}
