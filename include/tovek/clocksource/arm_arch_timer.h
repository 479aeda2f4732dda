/*
 * The architected generic timer: the system counter every CPU reads, and
 * each CPU's own comparators, which are its clock event device.
 */
#pragma once

#include <tovek/types.h>

enum arch_timer_ppi_nr {
	ARCH_TIMER_PHYS_SECURE_PPI = 0,
	ARCH_TIMER_PHYS_NONSECURE_PPI = 1,
	ARCH_TIMER_VIRT_PPI = 2,
	ARCH_TIMER_HYP_PPI = 3,
	ARCH_TIMER_MAX_TIMER_PPI = 4,
};

#define ARCH_TIMER_CTRL_ENABLE (1U << 0)
#define ARCH_TIMER_CTRL_IT_MASK (1U << 1)
#define ARCH_TIMER_CTRL_IT_STAT (1U << 2)

#define ARCH_TIMER_USR_PCT_ACCESS_EN (1U << 0)
#define ARCH_TIMER_USR_VCT_ACCESS_EN (1U << 1)
#define ARCH_TIMER_VIRT_EVT_EN (1U << 2)
#define ARCH_TIMER_EVT_TRIGGER_SHIFT 4
#define ARCH_TIMER_EVT_TRIGGER_MASK (0xFU << ARCH_TIMER_EVT_TRIGGER_SHIFT)
#define ARCH_TIMER_USR_VT_ACCESS_EN (1U << 8)
#define ARCH_TIMER_USR_PT_ACCESS_EN (1U << 9)

#define ARCH_TIMER_TYPE_CP15 (1U << 0)
#define ARCH_TIMER_TYPE_MEM (1U << 1)

/* The memory-mapped timer's register offsets: the control frame, then one timer frame. */
#define CNTTIDR 0x08
#define CNTACR(n) (0x40 + ((n) * 4))
#define CNTACR_RPCT (1U << 0)
#define CNTACR_RVCT (1U << 1)
#define CNTACR_RFRQ (1U << 2)
#define CNTACR_RVOFF (1U << 3)
#define CNTACR_RWVT (1U << 4)
#define CNTACR_RWPT (1U << 5)
#define CNTPCT_LO 0x00
#define CNTVCT_LO 0x08
#define CNTFRQ 0x10
#define CNTP_CVAL_LO 0x20
#define CNTP_CTL 0x2c
#define CNTV_CVAL_LO 0x30
#define CNTV_CTL 0x3c
#define ARCH_TIMER_MEM_MAX_FRAMES 8

extern "C" {
extern u64 (*arch_timer_read_counter)(void);
u32 arch_timer_get_rate(void);
bool arch_timer_evtstrm_available(void);
}

/* Counter width for 40 years at rate Hz, as a power-of-two count, clamped to 56..64 bits. */
int arch_counter_get_width(u64 rate);
/* The event-stream divider exponent for a 10 kHz stream from a counter of rate Hz. */
unsigned int arch_timer_evtstrm_divider(u64 rate);
