/* The memory-mapped generic timer, shared with its tests. */
#pragma once

#include <tovek/clockchips.h>
#include <tovek/clocksource/arm_arch_timer.h>
#include <tovek/interrupt.h>
#include <tovek/types.h>

struct arch_timer_mem_frame {
	bool valid;
	phys_addr_t cntbase;
	size_t size;
	int phys_irq;
	int virt_irq;
};

struct arch_timer_mem {
	phys_addr_t cntctlbase;
	size_t size;
	struct arch_timer_mem_frame frame[ARCH_TIMER_MEM_MAX_FRAMES];
};

/* One frame's timer as a clock event device; virt picks its virtual timer. */
struct arch_timer {
	void *base;
	bool virt;
	struct clock_event_device evt;
};

/*
 * Chooses a frame from the control frame at cntctlbase: the first with a
 * virtual timer whose access bits stick, else the last whose physical
 * access bits stick. nullptr when none is usable.
 */
struct arch_timer_mem_frame *arch_timer_mem_find_best_frame(void *cntctlbase, struct arch_timer_mem *mem,
							    bool *use_virtual);
/* The frame's 64-bit counter, read as two halves until the high half holds still. */
u64 arch_counter_get_cnt_mem(void *base, unsigned int offset_lo);
/* Fills the device of t for its frame at rate Hz (not registered). */
void arch_timer_mem_evt_setup(struct arch_timer *t, u32 rate);
irqreturn_t arch_timer_mem_handler(int irq, void *dev_id);
struct device_node;
/* Reads the frames of a device-tree node into mem; -EINVAL for a bad frame number. */
int arch_timer_mem_of_frames(struct device_node *np, struct arch_timer_mem *mem);
