/*
 * Reserved memory regions: the children of "/reserved-memory" recorded by
 * the flat-tree scan, dynamic regions allocated from memblock at boot,
 * handed to their handlers, and attached to devices later through their
 * "memory-region" phandles.
 */
#include <tovek/of_reserved_mem.h>
#include <tovek/device.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/list.h>
#include <tovek/memblock.h>
#include <tovek/mutex.h>
#include <tovek/of.h>
#include <tovek/of_fdt.h>
#include <tovek/slab.h>
#include <tovek/sort.h>
#include <tovek/string.h>

extern "C" {
struct reserved_mem reserved_mem[MAX_RESERVED_REGIONS];
int reserved_mem_count;
extern const struct of_device_id __reservedmem_of_table[], __reservedmem_of_table_end[];
}

/*
 * PENDING(dma): the coherent DMA pools ("shared-dma-pool" → rmem_dma_setup)
 * register the only handler; until then the table is empty and every
 * region simply stays reserved.
 */

struct rmem_assigned_device {
	struct device *dev;
	struct reserved_mem *rmem;
	struct list_head list;
};

static LIST_HEAD(of_rmem_assigned_device_list);
static DEFINE_MUTEX(of_rmem_assigned_device_mutex);

extern "C" void __init fdt_reserved_mem_save_node(unsigned long node, const char *uname,
					   phys_addr_t base, phys_addr_t size)
{
	if (reserved_mem_count == MAX_RESERVED_REGIONS) {
		pr_err("OF: reserved mem: not enough space all defined regions.\n");
		return;
	}
	struct reserved_mem *rmem = &reserved_mem[reserved_mem_count++];
	*rmem = {};
	rmem->name = uname;
	rmem->fdt_node = node;
	rmem->base = base;
	rmem->size = size;
}

extern "C" int __init early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align,
							phys_addr_t start, phys_addr_t end,
							bool nomap, phys_addr_t *res_base)
{
	if (!align)
		align = 64;
	if (!end)
		end = MEMBLOCK_ALLOC_ANYWHERE;

	phys_addr_t base = __memblock_alloc_base(size, align, end);
	if (!base)
		return -ENOMEM;
	/* Allocation goes top-down: a block below start means the window is full. */
	if (base < start) {
		memblock_free(base, size);
		return -ENOMEM;
	}
	*res_base = base;
	if (nomap)
		return memblock_remove(base, size);
	return 0;
}

static int __init rmem_cmp(const void *a, const void *b)
{
	const struct reserved_mem *ra = static_cast<const struct reserved_mem *>(a);
	const struct reserved_mem *rb = static_cast<const struct reserved_mem *>(b);
	if (ra->base != rb->base)
		return ra->base < rb->base ? -1 : 1;
	return 0;
}

static void __init check_for_overlap(void)
{
	if (reserved_mem_count < 2)
		return;
	sort(reserved_mem, reserved_mem_count, sizeof(reserved_mem[0]), rmem_cmp, nullptr);
	for (int i = 0; i < reserved_mem_count - 1; i++) {
		struct reserved_mem *a = &reserved_mem[i], *b = &reserved_mem[i + 1];
		if (!a->base || !b->base)
			continue;
		/* Sorted, so b->base >= a->base; compare distances so no end can wrap. */
		if (b->base - a->base < a->size) {
			phys_addr_t a_end = a->base + a->size - 1;
			phys_addr_t b_end = b->base + b->size - 1;
			pr_err("OF: reserved mem: OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n",
			       a->name, &a->base, &a_end, b->name, &b->base, &b_end);
		}
	}
}

/* Allocates a region that has only a "size"; false when it is skipped. */
static bool __init alloc_dynamic(struct reserved_mem *rmem, bool nomap)
{
	unsigned long node = rmem->fdt_node;
	int acells = dt_root_addr_cells;
	int scells = dt_root_size_cells;
	int len;

	const __be32 *prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "size", &len));
	if (!prop)
		return false;
	if (len != scells * 4) {
		pr_err("OF: reserved mem: invalid size property in '%s' node.\n", rmem->name);
		return false;
	}
	phys_addr_t size = dt_mem_next_cell(scells, &prop);

	phys_addr_t align = 0;
	prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "alignment", &len));
	if (prop) {
		if (len != acells * 4) {
			pr_err("OF: reserved mem: invalid alignment property in '%s' node.\n",
			       rmem->name);
			return false;
		}
		align = dt_mem_next_cell(acells, &prop);
	}

	phys_addr_t base = 0;
	int ret = -ENOMEM;
	prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "alloc-ranges", &len));
	if (prop) {
		/* Zero cells per pair could never describe a range. */
		int pair = (acells + scells) * 4;
		if (pair <= 0 || len % pair) {
			pr_err("OF: reserved mem: invalid alloc-ranges property in '%s', skipping node.\n",
			       rmem->name);
			return false;
		}
		for (int left = len; left > 0 && ret; left -= pair) {
			phys_addr_t start = dt_mem_next_cell(acells, &prop);
			phys_addr_t range = dt_mem_next_cell(scells, &prop);
			ret = early_init_dt_alloc_reserved_memory_arch(size, align, start,
								       start + range, nomap, &base);
		}
	} else {
		ret = early_init_dt_alloc_reserved_memory_arch(size, align, 0, 0, nomap, &base);
	}

	if (ret) {
		pr_info("OF: reserved mem: failed to allocate memory for node '%s'\n", rmem->name);
		return false;
	}
	pr_debug("OF: reserved mem: allocated memory for '%s' node: base %pa, size %ld MiB\n",
		 rmem->name, &base, static_cast<long>(size >> 20));
	rmem->base = base;
	rmem->size = size;
	return true;
}

/* Offers the region to every matching handler until one takes it. */
static void __init init_handlers(struct reserved_mem *rmem, bool nomap,
				 const struct of_device_id *start, const struct of_device_id *end)
{
	bool matched = false;
	for (const struct of_device_id *i = start; i < end; i++) {
		if (!of_flat_dt_is_compatible(rmem->fdt_node, i->compatible))
			continue;
		matched = true;
		auto init = reinterpret_cast<reservedmem_of_init_fn>(const_cast<void *>(i->data));
		if (init(rmem) == 0) {
			pr_info("OF: reserved mem: initialized node %s, compatible id %s\n", rmem->name,
				i->compatible);
			return;
		}
	}
	if (!matched)
		return;
	/* Every handler refused the region: it is ordinary memory again. */
	pr_info("OF: reserved mem: node %s compatible matching fail\n", rmem->name);
	memblock_free(rmem->base, rmem->size);
	if (nomap)
		memblock_add(rmem->base, rmem->size);
}

extern "C" void __init fdt_init_reserved_mem_table(const struct of_device_id *start,
						   const struct of_device_id *end)
{
	check_for_overlap();
	for (int i = 0; i < reserved_mem_count; i++) {
		struct reserved_mem *rmem = &reserved_mem[i];
		unsigned long node = rmem->fdt_node;
		int len;

		bool nomap = of_get_flat_dt_prop(node, "no-map", nullptr) != nullptr;
		const void *prop = of_get_flat_dt_prop(node, "phandle", &len);
		if (!prop)
			prop = of_get_flat_dt_prop(node, "tovek,phandle", &len);
		if (prop) {
			const __be32 *cells = static_cast<const __be32 *>(prop);
			rmem->phandle = dt_mem_next_cell(len / 4, &cells);
		}

		if (rmem->size == 0 && !alloc_dynamic(rmem, nomap))
			continue;
		init_handlers(rmem, nomap, start, end);
	}
}

extern "C" void __init fdt_init_reserved_mem(void)
{
	fdt_init_reserved_mem_table(__reservedmem_of_table, __reservedmem_of_table_end);
}

static struct reserved_mem *find_by_phandle(phandle ph)
{
	for (int i = 0; i < reserved_mem_count; i++)
		if (reserved_mem[i].phandle == ph)
			return &reserved_mem[i];
	return nullptr;
}

extern "C" int of_reserved_mem_device_init_by_idx(struct device *dev, struct device_node *np,
						  int idx)
{
	if (!dev || !np)
		return -EINVAL;

	struct device_node *target = of_parse_phandle(np, "memory-region", idx);
	if (!target)
		return -ENODEV;
	struct reserved_mem *rmem = target->phandle ? find_by_phandle(target->phandle) : nullptr;
	of_node_put(target);
	if (!rmem || !rmem->ops || !rmem->ops->device_init)
		return -EINVAL;

	struct rmem_assigned_device *rd =
		static_cast<struct rmem_assigned_device *>(kmalloc(sizeof(*rd), GFP_KERNEL));
	if (!rd)
		return -ENOMEM;
	int ret = rmem->ops->device_init(rmem, dev);
	if (ret) {
		kfree(rd);
		return ret;
	}
	rd->dev = dev;
	rd->rmem = rmem;
	mutex_lock(&of_rmem_assigned_device_mutex);
	list_add(&rd->list, &of_rmem_assigned_device_list);
	mutex_unlock(&of_rmem_assigned_device_mutex);

	/* PENDING(dma): of_dma_configure_id(dev, np, true, NULL), with the platform devices. */
	pr_info("%s: assigned reserved memory node %s\n", dev_name(dev), rmem->name);
	return 0;
}

extern "C" void of_reserved_mem_device_release(struct device *dev)
{
	struct rmem_assigned_device *rd = nullptr, *i;

	mutex_lock(&of_rmem_assigned_device_mutex);
	list_for_each_entry(i, &of_rmem_assigned_device_list, list) {
		if (i->dev == dev) {
			rd = i;
			list_del(&rd->list);
			break;
		}
	}
	mutex_unlock(&of_rmem_assigned_device_mutex);

	if (!rd)
		return;
	struct reserved_mem *rmem = rd->rmem;
	kfree(rd);
	if (rmem->ops && rmem->ops->device_release)
		rmem->ops->device_release(rmem, dev);
}

extern "C" struct reserved_mem *of_reserved_mem_lookup(struct device_node *np)
{
	if (!np || !np->full_name)
		return nullptr;
	const char *name = kbasename(np->full_name);
	for (int i = 0; i < reserved_mem_count; i++)
		if (!strcmp(reserved_mem[i].name, name))
			return &reserved_mem[i];
	return nullptr;
}
