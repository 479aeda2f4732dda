/*
 * What the GICv3 driver's own files and tests share: the classes of
 * hardware interrupt numbers, register addressing and SGI encoding.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/irq.h>
#include <tovek/irqdomain.h>
#include <tovek/types.h>

/* The affinity fields of an MPIDR value: Aff0-Aff2 in bits 0-23, Aff3 in 32-39. */
#define MPIDR_LEVEL_SHIFT(level) ((level) == 3 ? 32 : 8 * (level))
#define MPIDR_AFFINITY_LEVEL(mpidr, level) ((static_cast<u64>(mpidr) >> MPIDR_LEVEL_SHIFT(level)) & 0xff)
/*
 * ICC_SGI1R_EL1.TargetList has one bit per value of Aff0[3:0], so one write
 * reaches the CPUs (up to sixteen) whose affinity differs only there; the
 * range selector ICC_SGI1R_EL1.RS names which block of sixteen, Aff0[7:4].
 */
#define MPIDR_SGI_TARGET_MASK 0xfUL
#define MPIDR_RS(mpidr) ((static_cast<u64>(mpidr) & 0xf0) >> 4)
#define MPIDR_TO_SGI_AFFINITY(cluster_id, level) \
	(MPIDR_AFFINITY_LEVEL(cluster_id, level) << ICC_SGI1R_AFFINITY_##level##_SHIFT)

/* Device-tree specifier classes beyond SPI, PPI, ESPI and EPPI (0-3). */
#define GIC_IRQ_TYPE_LPI 0xa110c8ed

enum gic_intid_range {
	SGI_RANGE,
	PPI_RANGE,
	SPI_RANGE,
	EPPI_RANGE,
	ESPI_RANGE,
	LPI_RANGE,
	__INVALID_RANGE__
};

extern "C" {
enum gic_intid_range gic_intid_class(irq_hw_number_t hwirq);
u32 convert_offset_index(irq_hw_number_t hwirq, u32 offset, u32 *index);
u64 gic_sgi1r_value(u64 cluster_id, u16 tlist, unsigned int irq);
u16 gic_compute_target_list(int *base_cpu, const struct cpumask *mask, unsigned long cluster_id);
u32 gic_get_ppi_index(struct irq_data *d);
}
