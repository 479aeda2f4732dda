/* Device register access. */
#pragma once

#include <tovek/types.h>
#include <asm/fixmap.h>
#include <asm/pgtable-hwdef.h>

/* Single device accesses of one width, never merged or split by the compiler. */
static inline u8 __raw_readb(const volatile void *addr)
{
	u8 v;
	asm volatile("ldrb %w0, [%1]" : "=r"(v) : "r"(addr));
	return v;
}

static inline u64 __raw_readq(const volatile void *addr)
{
	u64 v;
	asm volatile("ldr %0, [%1]" : "=r"(v) : "r"(addr));
	return v;
}

static inline void __raw_writeb(u8 v, volatile void *addr)
{
	asm volatile("strb %w0, [%1]" : : "rZ"(v), "r"(addr));
}

static inline void __raw_writeq(u64 v, volatile void *addr)
{
	asm volatile("str %x0, [%1]" : : "rZ"(v), "r"(addr));
}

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

/* Copies and fills of device memory, never wider than 8 bytes per access. */
extern "C" {
void __memcpy_fromio(void *to, const volatile void *from, size_t count);
void __memcpy_toio(volatile void *to, const void *from, size_t count);
void __memset_io(volatile void *dst, int c, size_t count);
}

/*
 * Kernel mappings of device memory: the virtual address of phys_addr, or
 * NULL when no mapping can be made (RAM is refused with a warning).
 */
extern "C" {
void *__ioremap(phys_addr_t phys_addr, size_t size, u64 prot);
/* RAM comes back as its linear-map address; anything else is mapped cacheable. */
void *ioremap_cache(phys_addr_t phys_addr, size_t size);
void __iounmap(volatile void *addr);
}

static inline void *ioremap(phys_addr_t phys_addr, size_t size)
{
	return __ioremap(phys_addr, size, prot_kernel(PROT_DEVICE_nGnRE));
}

static inline void *ioremap_nocache(phys_addr_t phys_addr, size_t size)
{
	return __ioremap(phys_addr, size, prot_kernel(PROT_DEVICE_nGnRE));
}

static inline void *ioremap_wc(phys_addr_t phys_addr, size_t size)
{
	return __ioremap(phys_addr, size, prot_kernel(PROT_NORMAL_NC));
}

static inline void iounmap(volatile void *addr)
{
	__iounmap(addr);
}

/* Whether user space may reach a physical range through the memory device. */
extern "C" {
int valid_phys_addr_range(phys_addr_t addr, size_t size);
int valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
}
