/* Device register access. */
#pragma once

#include <tovek/types.h>

static inline u32 readl_relaxed(const volatile void *addr)
{
	u32 v;
	asm volatile("ldr %w0, [%1]" : "=r"(v) : "r"(addr));
	return v;
}

static inline void writel_relaxed(u32 v, volatile void *addr)
{
	asm volatile("str %w0, [%1]" : : "rZ"(v), "r"(addr));
}

/* Ordered against normal memory accesses, as drivers expect by default. */
static inline u32 readl(const volatile void *addr)
{
	u32 v = readl_relaxed(addr);
	asm volatile("dmb oshld" : : : "memory");
	return v;
}

static inline void writel(u32 v, volatile void *addr)
{
	asm volatile("dmb oshst" : : : "memory");
	writel_relaxed(v, addr);
}
