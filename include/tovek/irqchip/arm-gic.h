/*
 * GICv2: the memory-mapped distributor (GICD) and CPU interface (GICC)
 * registers, and the driver's entry points.
 */
#pragma once

#include <tovek/irqchip/arm-gic-common.h>
#include <tovek/types.h>

#define GIC_CPU_CTRL 0x00
#define GIC_CPU_PRIMASK 0x04
#define GIC_CPU_BINPOINT 0x08
#define GIC_CPU_INTACK 0x0c
#define GIC_CPU_EOI 0x10
#define GIC_CPU_RUNNINGPRI 0x14
#define GIC_CPU_HIGHPRI 0x18
#define GIC_CPU_ALIAS_BINPOINT 0x1c
#define GIC_CPU_ACTIVEPRIO 0xd0
#define GIC_CPU_IDENT 0xfc
#define GIC_CPU_DEACTIVATE 0x1000

#define GICC_ENABLE 0x1
#define GICC_INT_PRI_THRESHOLD 0xf0
#define GIC_CPU_CTRL_EOImodeNS (1 << 9)
#define GICC_DIS_BYPASS_MASK 0x1e0
#define GICC_IAR_INT_ID_MASK 0x3ff
#define GICC_INT_SPURIOUS 1023

/* GICC_IIDR of an ARM GICv2 CPU interface, once the revision and variant bits are masked. */
#define GICC_IIDR_MASK 0x00ff0fff
#define GICC_IIDR_GICV2 0x0002043b

#define GIC_DIST_CTRL 0x000
#define GIC_DIST_CTR 0x004
#define GIC_DIST_IIDR 0x008
#define GIC_DIST_IGROUP 0x080
#define GIC_DIST_TARGET 0x800
#define GIC_DIST_SOFTINT 0xf00

#define GICD_ENABLE 0x1
#define GICD_DISABLE 0x0

/* GICD_SGIR fields. */
#define GICD_SGIR_TARGET_LIST_SHIFT 16
#define GICD_SGIR_FILTER_SELF (2 << 24)

/* The interface's CPU mask: one of eight bits. */
#define NR_GIC_CPU_IF 8

extern "C" {
void gic_init(void *dist_base, void *cpu_base);
void gic_cascade_irq(unsigned int gic_nr, unsigned int irq);
int gic_cpu_if_down(unsigned int gic_nr);
}
