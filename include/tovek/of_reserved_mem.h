/* Memory regions the device tree keeps from the page allocator. */
#pragma once

#include <tovek/compiler.h>
#include <tovek/of.h>
#include <tovek/types.h>

struct device;
struct reserved_mem;

struct reserved_mem_ops {
	int (*device_init)(struct reserved_mem *rmem, struct device *dev);
	void (*device_release)(struct reserved_mem *rmem, struct device *dev);
};

struct reserved_mem {
	const char *name;
	unsigned long fdt_node;
	unsigned long phandle;
	const struct reserved_mem_ops *ops;
	phys_addr_t base;
	phys_addr_t size;
	void *priv;
};

#define MAX_RESERVED_REGIONS 32

typedef int (*reservedmem_of_init_fn)(struct reserved_mem *rmem);

/*
 * A region handler: `init` gets every region whose node is compatible
 * with `compat` and takes it by returning 0. The entries form a linker
 * table, an of_device_id whose data is the init routine.
 */
#define RESERVEDMEM_OF_DECLARE(name, compat, init)                                    \
	static const struct of_device_id __reservedmem_of_table_##name __used          \
		__section("__reservedmem_of_table") __aligned(8) = {                    \
			.compatible = compat,                                           \
			.data = reinterpret_cast<const void *>(                         \
				static_cast<reservedmem_of_init_fn>(init)),             \
		}

extern "C" {
extern struct reserved_mem reserved_mem[MAX_RESERVED_REGIONS];
extern int reserved_mem_count;

void fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base,
				phys_addr_t size);
void fdt_init_reserved_mem(void);
/* fdt_init_reserved_mem over the handlers [start, end) instead of the linker table. */
void fdt_init_reserved_mem_table(const struct of_device_id *start, const struct of_device_id *end);
int early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align,
					     phys_addr_t start, phys_addr_t end, bool nomap,
					     phys_addr_t *res_base);
int of_reserved_mem_device_init_by_idx(struct device *dev, struct device_node *np, int idx);
void of_reserved_mem_device_release(struct device *dev);
struct reserved_mem *of_reserved_mem_lookup(struct device_node *np);
}
