/*
 * Resource trees: the physical ranges of the machine, memory-mapped in
 * iomem_resource and I/O ports in ioport_resource. Drivers claim the part
 * they drive, so two drivers never drive the same registers.
 */
#pragma once

#include <tovek/types.h>
#include <tovek/compiler.h>

typedef u64 resource_size_t;

/* Children of a record are sorted by start, do not overlap and lie inside it. */
struct resource {
	resource_size_t start;
	resource_size_t end; // inclusive
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
	unsigned long qv_reserved1;
	unsigned long qv_reserved2;
	unsigned long qv_reserved3;
	unsigned long qv_reserved4;
};

/* Type: bits 8 to 12. */
#define IORES_FLAG_TYPE_BITS 0x00001f00UL
#define IORES_FLAG_IO 0x00000100UL
#define IORES_FLAG_MEM 0x00000200UL
#define IORES_FLAG_IRQ 0x00000400UL
#define IORES_FLAG_DMA 0x00000800UL
#define IORES_FLAG_BUS 0x00001000UL

#define IORES_FLAG_PREFETCH 0x00002000UL
#define IORES_FLAG_SIZEALIGN 0x00040000UL // an allocation is aligned to its size
#define IORES_FLAG_STARTALIGN 0x00080000UL // an allocation is aligned to its start
#define IORES_FLAG_MEM_64 0x00100000UL
#define IORES_FLAG_WINDOW 0x00200000UL // a bridge's forwarding window
#define IORES_FLAG_MUXED 0x00400000UL // a busy claim waits instead of failing
#define IORES_FLAG_SYSRAM 0x01000000UL
#define IORES_FLAG_SYSRAM_MERGEABLE 0x04000000UL
#define IORES_FLAG_EXCLUSIVE 0x08000000UL // never mapped into user space
#define IORES_FLAG_DISABLED 0x10000000UL
#define IORES_FLAG_UNSET 0x20000000UL // not assigned yet
#define IORES_FLAG_BUSY 0x80000000UL // claimed by a driver; always a leaf

#define IORES_FLAG_SYSTEM_RAM (IORES_FLAG_MEM | IORES_FLAG_SYSRAM)

enum {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_DEVICE_PUBLIC_MEMORY = 7,
	IORES_DESC_RESERVED = 8,
	IORES_DESC_SOFT_RESERVED = 9,
};

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}

static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & IORES_FLAG_TYPE_BITS;
}

extern "C" {
extern struct resource ioport_resource;
extern struct resource iomem_resource;

/* Links new as a direct child of root; NULL, or the record it collides with. */
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
[[nodiscard]] int request_resource(struct resource *root, struct resource *new_res);
int release_resource(struct resource *old);

/* Claims n bytes at start below parent: a new busy record, or NULL when taken. */
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
}

static inline struct resource *request_mem_region(resource_size_t start, resource_size_t n,
						  const char *name)
{
	return __request_region(&iomem_resource, start, n, name, 0);
}

static inline void release_mem_region(resource_size_t start, resource_size_t n)
{
	__release_region(&iomem_resource, start, n);
}
