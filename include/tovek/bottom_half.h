/*
 * Bottom-half disabling: a task holds soft interrupts off on its CPU by
 * raising the soft-interrupt field of its preemption count by 0x200, so
 * that bit 8 alone still tells that a soft interrupt is being served.
 */
#pragma once

#include <tovek/preempt.h>

/* One bottom-half disable; two of them never look like serving a soft interrupt. */
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
static_assert(SOFTIRQ_DISABLE_OFFSET == 0x200);

/* Serving a soft interrupt or holding them off. */
#define in_softirq() (softirq_count() != 0)

#ifndef _THIS_IP_
#define _THIS_IP_ ({ __label__ __here; __here: reinterpret_cast<unsigned long>(&&__here); })
#endif

extern "C" {
/* Drops cnt from the count, running pending soft interrupts first when that ends the last hold. */
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
/* Drops one bottom-half disable without running anything. */
void _local_bh_enable(void);
}

static __always_inline void __local_bh_disable_ip(unsigned long, unsigned int cnt)
{
	__preempt_count_add(cnt);
	barrier();
}

static __always_inline void local_bh_disable(void)
{
	__local_bh_disable_ip(_THIS_IP_, SOFTIRQ_DISABLE_OFFSET);
}

static __always_inline void local_bh_enable_ip(unsigned long ip)
{
	__local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET);
}

static __always_inline void local_bh_enable(void)
{
	__local_bh_enable_ip(_THIS_IP_, SOFTIRQ_DISABLE_OFFSET);
}
