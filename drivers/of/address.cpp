/*
 * Address translation on the live tree. A "reg" entry is an address on the
 * node's parent bus; each bus's "ranges" maps it one level up until the
 * root, where it is a CPU physical address. "dma-ranges" do the same for
 * the addresses a device puts on its bus.
 */
#define pr_fmt(fmt) "OF: " fmt

#include <tovek/of_address.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/logic_pio.h>
#include <tovek/pci.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/io.h>
#include "of_private.h"

#define OF_MAX_ADDR_CELLS 4

/*
 * Walks that follow DMA parents may leave the tree through "interconnects"
 * and so may come back to a node already seen; no real tree is this deep.
 */
#define OF_MAX_PARENT_WALK 64

static bool of_check_addr_count(int na)
{
	return na > 0 && na <= OF_MAX_ADDR_CELLS;
}

static bool of_check_counts(int na, int ns)
{
	return of_check_addr_count(na) && ns > 0;
}

static unsigned long long ull(u64 v)
{
	return v;
}

/*
 * The offset of addr into the window of one "ranges" entry, or DT_BAD_ADDR
 * outside it. The first flag_cells of the child address hold the space
 * and its attributes, not part of the number.
 */
static u64 range_offset(const char *bus, const __be32 *addr, const __be32 *range, int flag_cells,
			int na, int ns, int pna)
{
	u64 cp = be_cells_at(range + flag_cells, na - flag_cells);
	u64 s = be_cells_at(range + na + pna, ns);
	u64 da = be_cells_at(addr + flag_cells, na - flag_cells);

	pr_debug("%s map, cp=%llx, s=%llx, da=%llx\n", bus, ull(cp), ull(s), ull(da));
	// da - cp < s is cp <= da < cp + s without wrapping at the top.
	if (da < cp || da - cp >= s)
		return DT_BAD_ADDR;
	return da - cp;
}

struct of_bus {
	const char *name;
	const char *addresses;
	bool (*match)(struct device_node *parent);
	void (*count_cells)(struct device_node *child, int *addrc, int *sizec);
	u64 (*map)(const __be32 *addr, const __be32 *range, int na, int ns, int pna);
	int (*translate)(__be32 *addr, u64 offset, int na);
	bool has_flags;
	unsigned int (*get_flags)(const __be32 *addr);
};

/* Default bus: plain numbers. */

static void of_bus_default_count_cells(struct device_node *dev, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = of_n_addr_cells(dev);
	if (sizec)
		*sizec = of_n_size_cells(dev);
}

static u64 of_bus_default_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	return range_offset("default", addr, range, 0, na, ns, pna);
}

static int of_bus_default_translate(__be32 *addr, u64 offset, int na)
{
	be_cells_add(addr, offset, na);
	return 0;
}

static unsigned int of_bus_default_get_flags(const __be32 *)
{
	return IORES_FLAG_MEM;
}

/* PCI: the first cell holds the space code and attributes. */

static bool of_bus_pci_match(struct device_node *np)
{
	// "vci" is a PCI-like bridge and "ht" HyperTransport; both address like PCI.
	if (__of_node_is_type(np, "pci") || __of_node_is_type(np, "pciex") ||
	    __of_node_is_type(np, "vci") || __of_node_is_type(np, "ht"))
		return true;
	if (of_node_name_eq(np, "pcie")) {
		static bool warned;
		if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
			pr_warn("%pOF: Missing device_type\n", np);
		return true;
	}
	return false;
}

static void of_bus_pci_count_cells(struct device_node *, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = 3;
	if (sizec)
		*sizec = 2;
}

static unsigned int of_bus_pci_get_flags(const __be32 *addr)
{
	unsigned int flags = 0;
	u32 w = be32_at(addr);

	switch ((w >> 24) & 0x03) {
	case 0x01:
		flags |= IORES_FLAG_IO;
		break;
	case 0x02: // 32-bit memory
	case 0x03: // 64-bit memory
		flags |= IORES_FLAG_MEM;
		break;
	}
	if (w & 0x40000000)
		flags |= IORES_FLAG_PREFETCH;
	return flags;
}

static u64 of_bus_pci_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	unsigned int af = of_bus_pci_get_flags(addr);
	unsigned int rf = of_bus_pci_get_flags(range);

	// Memory never matches I/O space, whatever the numbers say.
	if ((af ^ rf) & (IORES_FLAG_MEM | IORES_FLAG_IO))
		return DT_BAD_ADDR;
	return range_offset("PCI", addr, range, 1, na, ns, pna);
}

/* PCI and ISA keep their space in the first cell; only the rest is a number. */
static int of_bus_flagged_translate(__be32 *addr, u64 offset, int na)
{
	return of_bus_default_translate(addr + 1, offset, na - 1);
}

/* ISA: bit 0 of the first cell tells I/O from memory. */

static bool of_bus_isa_match(struct device_node *np)
{
	return of_node_name_eq(np, "isa");
}

static void of_bus_isa_count_cells(struct device_node *, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = 2;
	if (sizec)
		*sizec = 1;
}

static u64 of_bus_isa_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	if ((*addr ^ *range) & cpu_to_be32_cell(1))
		return DT_BAD_ADDR;
	return range_offset("ISA", addr, range, 1, na, ns, pna);
}

static unsigned int of_bus_isa_get_flags(const __be32 *addr)
{
	return (be32_at(addr) & 1) ? IORES_FLAG_IO : IORES_FLAG_MEM;
}

/* Tried in order; the last entry accepts any bus. */
static const struct of_bus of_busses[] = {
	{
		.name = "pci",
		.addresses = "assigned-addresses",
		.match = of_bus_pci_match,
		.count_cells = of_bus_pci_count_cells,
		.map = of_bus_pci_map,
		.translate = of_bus_flagged_translate,
		.has_flags = true,
		.get_flags = of_bus_pci_get_flags,
	},
	{
		.name = "isa",
		.addresses = "reg",
		.match = of_bus_isa_match,
		.count_cells = of_bus_isa_count_cells,
		.map = of_bus_isa_map,
		.translate = of_bus_flagged_translate,
		.has_flags = true,
		.get_flags = of_bus_isa_get_flags,
	},
	{
		.name = "default",
		.addresses = "reg",
		.match = nullptr,
		.count_cells = of_bus_default_count_cells,
		.map = of_bus_default_map,
		.translate = of_bus_default_translate,
		.has_flags = false,
		.get_flags = of_bus_default_get_flags,
	},
};

static const struct of_bus *of_match_bus(struct device_node *np)
{
	for (const struct of_bus &bus : of_busses) {
		if (!bus.match || bus.match(np))
			return &bus;
	}
	BUG();
}

/*
 * One level up: addr (na cells on bus_node's bus) becomes an address of pna
 * cells on the parent bus. 0, or 1 when the level does not translate.
 */
static int of_translate_one(struct device_node *bus_node, const struct of_bus *bus,
			    const struct of_bus *pbus, __be32 *addr, int na, int ns, int pna,
			    const char *rprop)
{
	int rlen;
	u64 offset = DT_BAD_ADDR;
	auto *ranges = static_cast<const __be32 *>(of_get_property(bus_node, rprop, &rlen));

	if (!ranges && strcmp(rprop, "dma-ranges")) {
		pr_debug("no ranges; cannot translate\n");
		return 1;
	}
	// A bus without "dma-ranges" reaches its parent's addresses unchanged.
	if (!ranges || rlen == 0) {
		offset = be_cells_at(addr, na);
		memset(addr, 0, pna * sizeof(__be32));
		pr_debug("empty ranges; 1:1 translation\n");
		goto finish;
	}

	pr_debug("walking ranges...\n");
	{
		// Counts come from the tree: keep their sum from wrapping.
		size_t rone = static_cast<size_t>(na) + pna + ns;
		size_t left = static_cast<size_t>(rlen) / sizeof(__be32);
		for (; left >= rone; left -= rone, ranges += rone) {
			offset = bus->map(addr, ranges, na, ns, pna);
			if (offset != DT_BAD_ADDR)
				break;
		}
	}
	if (offset == DT_BAD_ADDR) {
		pr_debug("not found !\n");
		return 1;
	}
	memcpy(addr, ranges + na, pna * sizeof(__be32));

finish:
	pr_debug("with offset: %llx\n", ull(offset));
	return pbus->translate(addr, offset, pna);
}

typedef struct device_node *(*of_get_parent_fn)(const struct device_node *);

/*
 * Walks in_addr of dev up to the root through rprop of every bus. On an
 * indirect-I/O host the walk stops with the host's bus address and the
 * host in *host (referenced).
 */
static u64 __of_translate_address(struct device_node *dev, of_get_parent_fn get_parent,
				  const __be32 *in_addr, const char *rprop,
				  struct device_node **host)
{
	struct device_node *parent;
	const struct of_bus *bus, *pbus;
	__be32 addr[OF_MAX_ADDR_CELLS];
	int na, ns, pna, pns;
	u64 result = DT_BAD_ADDR;
	int depth = 0;

	*host = nullptr;
	pr_debug("** translation for device %pOF **\n", dev);

	of_node_get(dev);
	parent = get_parent(dev);
	if (!parent)
		goto bail;
	bus = of_match_bus(parent);

	bus->count_cells(dev, &na, &ns);
	if (!of_check_counts(na, ns)) {
		pr_debug("Bad cell count for %pOF\n", dev);
		goto bail;
	}
	memcpy(addr, in_addr, na * sizeof(__be32));

	pr_debug("bus is %s (na=%d, ns=%d) on %pOF\n", bus->name, na, ns, parent);

	for (;;) {
		struct logic_pio_hwaddr *iorange;

		of_node_put(dev);
		dev = parent;
		parent = get_parent(dev);

		if (!parent) {
			pr_debug("reached root node\n");
			result = be_cells_at(addr, na);
			break;
		}
		if (++depth > OF_MAX_PARENT_WALK) {
			pr_err("%pOF: parent walk does not end\n", dev);
			break;
		}

		// Ports of an indirect host have no CPU address: stop at its bus address.
		iorange = find_io_range_by_fwnode(&dev->fwnode);
		if (iorange && iorange->flags != LOGIC_PIO_CPU_MMIO) {
			result = be_cells_at(addr + 1, na - 1);
			pr_debug("indirectIO matched(%pOF) 0x%llx\n", dev, ull(result));
			*host = of_node_get(dev);
			break;
		}

		pbus = of_match_bus(parent);
		pbus->count_cells(dev, &pna, &pns);
		if (!of_check_counts(pna, pns)) {
			pr_err("Bad cell count for %pOF\n", dev);
			break;
		}

		pr_debug("parent bus is %s (na=%d, ns=%d) on %pOF\n", pbus->name, pna, pns, parent);

		if (of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
			break;

		na = pna;
		ns = pns;
		bus = pbus;
	}
bail:
	of_node_put(parent);
	of_node_put(dev);
	return result;
}

/* A CPU address, or DT_BAD_ADDR: a port of an indirect host has none. */
static u64 translate_to_cpu(struct device_node *dev, of_get_parent_fn get_parent,
			    const __be32 *in_addr, const char *rprop)
{
	struct device_node *host;
	u64 ret = __of_translate_address(dev, get_parent, in_addr, rprop, &host);

	if (host) {
		of_node_put(host);
		return DT_BAD_ADDR;
	}
	return ret;
}

u64 of_translate_address(struct device_node *dev, const __be32 *in_addr)
{
	return translate_to_cpu(dev, of_get_parent, in_addr, "ranges");
}

struct device_node *__of_get_dma_parent(const struct device_node *np)
{
	struct of_phandle_args args;
	int index = of_property_match_string(np, "interconnect-names", "dma-mem");

	if (index < 0)
		return of_get_parent(np);
	if (of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args))
		return of_get_parent(np);
	return args.np;
}

static struct device_node *of_get_next_dma_parent(struct device_node *np)
{
	struct device_node *parent = __of_get_dma_parent(np);

	of_node_put(np);
	return parent;
}

u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_dma_addr)
{
	return translate_to_cpu(dev, __of_get_dma_parent, in_dma_addr, "dma-ranges");
}

/*
 * The index-th address of dev, or with bar_no >= 0 the PCI entry of that
 * base address register.
 */
static const __be32 *__of_get_address(struct device_node *dev, int index, int bar_no,
				      u64 *size, unsigned int *flags)
{
	struct device_node *parent = of_get_parent(dev);
	int na, ns, psize;

	if (!parent)
		return nullptr;
	const struct of_bus *bus = of_match_bus(parent);
	if (bar_no >= 0 && strcmp(bus->name, "pci")) {
		of_node_put(parent);
		return nullptr;
	}
	bus->count_cells(dev, &na, &ns);
	of_node_put(parent);
	// A size count read from the tree may be negative or huge: never step by it blindly.
	if (!of_check_addr_count(na) || ns < 0)
		return nullptr;

	auto *prop = static_cast<const __be32 *>(of_get_property(dev, bus->addresses, &psize));
	if (!prop)
		return nullptr;

	size_t onesize = static_cast<size_t>(na) + ns;
	size_t left = static_cast<size_t>(psize) / sizeof(__be32);
	for (int i = 0; left >= onesize; left -= onesize, prop += onesize, i++) {
		bool hit = bar_no >= 0 ? (be32_at(prop) & 0xff) == 0x10u + 4u * bar_no
				       : i == index;
		if (hit) {
			if (size)
				*size = be_cells_at(prop + na, ns);
			if (flags)
				*flags = bus->get_flags(prop);
			return prop;
		}
	}
	return nullptr;
}

const __be32 *of_get_address(struct device_node *dev, int index, u64 *size, unsigned int *flags)
{
	return __of_get_address(dev, index, -1, size, flags);
}

const __be32 *of_get_pci_address(struct device_node *dev, int bar_no, u64 *size,
				 unsigned int *flags)
{
	return __of_get_address(dev, -1, bar_no, size, flags);
}

/* An I/O address as a logical port number, or DT_BAD_ADDR. */
static u64 of_translate_ioport(struct device_node *dev, const __be32 *in_addr, u64 size)
{
	struct device_node *host;
	unsigned long port;
	u64 taddr = __of_translate_address(dev, of_get_parent, in_addr, "ranges", &host);

	if (host) {
		port = logic_pio_trans_hwaddr(&host->fwnode, taddr, size);
		of_node_put(host);
	} else {
		if (taddr == DT_BAD_ADDR)
			return DT_BAD_ADDR;
		port = pci_address_to_pio(taddr);
	}
	if (port == ~0UL)
		return DT_BAD_ADDR;
	return port;
}

int __of_address_to_resource(struct device_node *dev, const __be32 *addrp, u64 size,
			     unsigned int flags, const char *name, struct resource *r)
{
	u64 taddr;

	if (flags & IORES_FLAG_MEM)
		taddr = of_translate_address(dev, addrp);
	else if (flags & IORES_FLAG_IO)
		taddr = of_translate_ioport(dev, addrp, size);
	else
		return -EINVAL;
	if (taddr == DT_BAD_ADDR)
		return -EINVAL;

	memset(r, 0, sizeof(*r));
	r->start = taddr;
	r->end = taddr + size - 1;
	r->flags = flags;
	r->name = name ? name : dev->full_name;
	return 0;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
	u64 size;
	unsigned int flags;
	const char *name = nullptr;
	const __be32 *addrp = of_get_address(dev, index, &size, &flags);

	if (!addrp)
		return -EINVAL;
	of_property_read_string_index(dev, "reg-names", index, &name);
	return __of_address_to_resource(dev, addrp, size, flags, name, r);
}

int of_pci_address_to_resource(struct device_node *dev, int bar, struct resource *r)
{
	u64 size;
	unsigned int flags;
	const __be32 *addrp = of_get_pci_address(dev, bar, &size, &flags);

	if (!addrp)
		return -EINVAL;
	return __of_address_to_resource(dev, addrp, size, flags, nullptr, r);
}

void *of_iomap(struct device_node *np, int index)
{
	struct resource res;

	if (of_address_to_resource(np, index, &res))
		return nullptr;
	return ioremap(res.start, resource_size(&res));
}

void *of_io_request_and_map(struct device_node *np, int index, const char *name)
{
	struct resource res;

	if (of_address_to_resource(np, index, &res))
		return ERR_PTR(-EINVAL);
	if (!name)
		name = res.name;
	if (!request_mem_region(res.start, resource_size(&res), name))
		return ERR_PTR(-EBUSY);

	void *mem = ioremap(res.start, resource_size(&res));
	if (!mem) {
		release_mem_region(res.start, resource_size(&res));
		return ERR_PTR(-ENOMEM);
	}
	return mem;
}

struct device_node *of_find_matching_node_by_address(struct device_node *from,
						     const struct of_device_id *matches,
						     u64 base_address)
{
	struct device_node *dn = of_find_matching_node(from, matches);
	struct resource res;

	while (dn) {
		if (!of_address_to_resource(dn, 0, &res) && res.start == base_address)
			return dn;
		dn = of_find_matching_node(dn, matches);
	}
	return nullptr;
}

bool of_dma_is_coherent(struct device_node *np)
{
	struct device_node *node = of_node_get(np);

	for (int depth = 0; node; depth++) {
		if (of_property_read_bool(node, "dma-coherent")) {
			of_node_put(node);
			return true;
		}
		if (depth > OF_MAX_PARENT_WALK) {
			pr_err("%pOF: parent walk does not end\n", np);
			break;
		}
		node = of_get_next_dma_parent(node);
	}
	of_node_put(node);
	return false;
}

/* PCI "ranges" and "dma-ranges". */

static int parser_init(struct of_pci_range_parser *parser, struct device_node *node,
		       const char *name)
{
	int rlen;

	parser->node = node;
	parser->pna = of_n_addr_cells(node);
	parser->na = of_bus_n_addr_cells(node);
	parser->ns = of_bus_n_size_cells(node);
	parser->dma = !strcmp(name, "dma-ranges");
	parser->bus = of_match_bus(node);

	parser->range = static_cast<const __be32 *>(of_get_property(node, name, &rlen));
	if (!parser->range)
		return -ENOENT;
	parser->end = parser->range + rlen / sizeof(__be32);
	return 0;
}

int of_pci_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node)
{
	return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node)
{
	return parser_init(parser, node, "dma-ranges");
}

/* One entry at the cursor, without moving it. */
static void parse_range(const struct of_pci_range_parser *parser, struct of_pci_range *out)
{
	const __be32 *p = parser->range;
	int na = parser->na;
	int busflag_na = parser->bus->has_flags ? 1 : 0;

	out->flags = parser->bus->get_flags(p);
	out->bus_addr = be_cells_at(p + busflag_na, na - busflag_na);
	if (parser->dma)
		out->cpu_addr = of_translate_dma_address(parser->node, p + na);
	else
		out->cpu_addr = of_translate_address(parser->node, p + na);
	out->size = be_cells_at(p + parser->pna + na, parser->ns);
}

struct of_pci_range *of_pci_range_parser_one(struct of_pci_range_parser *parser,
					     struct of_pci_range *range)
{
	if (!range || !parser->range)
		return nullptr;
	// Zero or negative counts from the tree would never move the cursor.
	if (parser->na < 1 || parser->pna < 1 || parser->ns < 0)
		return nullptr;

	size_t np = static_cast<size_t>(parser->na) + parser->pna + parser->ns;
	if (parser->range > parser->end || static_cast<size_t>(parser->end - parser->range) < np)
		return nullptr;

	parse_range(parser, range);
	parser->range += np;

	// Contiguous entries of one kind are one window.
	while (static_cast<size_t>(parser->end - parser->range) >= np) {
		struct of_pci_range next;

		parse_range(parser, &next);
		if (next.flags != range->flags || next.bus_addr != range->bus_addr + range->size ||
		    next.cpu_addr != range->cpu_addr + range->size)
			break;
		range->size += next.size;
		parser->range += np;
	}
	return range;
}

int of_pci_range_to_resource(struct of_pci_range *range, struct device_node *np,
			     struct resource *res)
{
	int err;

	res->flags = range->flags;
	res->parent = res->child = res->sibling = nullptr;
	res->name = np->full_name;

	if (res->flags & IORES_FLAG_IO) {
		err = pci_register_io_range(&np->fwnode, range->cpu_addr, range->size);
		if (err)
			goto invalid_range;
		unsigned long port = pci_address_to_pio(range->cpu_addr);
		if (port == ~0UL) {
			err = -EINVAL;
			goto invalid_range;
		}
		res->start = port;
	} else {
		// A window the CPU cannot reach is no resource.
		if (range->cpu_addr == DT_BAD_ADDR) {
			err = -EINVAL;
			goto invalid_range;
		}
		res->start = range->cpu_addr;
	}
	res->end = res->start + range->size - 1;
	return 0;

invalid_range:
	res->start = DT_BAD_ADDR;
	res->end = DT_BAD_ADDR;
	return err;
}

int of_dma_get_range(struct device_node *np, const struct bus_dma_region **map)
{
	struct device_node *node = of_node_get(np);
	const __be32 *ranges = nullptr;
	bool first = true;
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	struct bus_dma_region *r;
	int len, num_ranges = 0, ret = 0, depth = 0;

	while (node) {
		ranges = static_cast<const __be32 *>(of_get_property(node, "dma-ranges", &len));
		if (ranges && len > 0)
			break;
		// An empty "dma-ranges" is a 1:1 level; a missing one ends the path,
		// except on the device itself.
		if (!first && !ranges) {
			ret = -ENODEV;
			goto out;
		}
		first = false;
		if (++depth > OF_MAX_PARENT_WALK) {
			pr_err("%pOF: parent walk does not end\n", np);
			ret = -ENODEV;
			goto out;
		}
		node = of_get_next_dma_parent(node);
	}
	if (!node || !ranges) {
		pr_debug("no dma-ranges found for node(%pOF)\n", np);
		ret = -ENODEV;
		goto out;
	}

	of_pci_dma_range_parser_init(&parser, node);
	for_each_of_pci_range(&parser, &range) {
		if (range.cpu_addr == DT_BAD_ADDR) {
			pr_err("translation of DMA address(%llx) to CPU address failed node(%pOF)\n",
			       ull(range.bus_addr), node);
			continue;
		}
		num_ranges++;
	}
	if (!num_ranges) {
		ret = -EINVAL;
		goto out;
	}

	r = static_cast<struct bus_dma_region *>(kcalloc(num_ranges + 1, sizeof(*r), GFP_KERNEL));
	if (!r) {
		ret = -ENOMEM;
		goto out;
	}
	*map = r;

	of_pci_dma_range_parser_init(&parser, node);
	for_each_of_pci_range(&parser, &range) {
		if (range.cpu_addr == DT_BAD_ADDR)
			continue;
		pr_debug("dma_addr(%llx) cpu_addr(%llx) size(%llx)\n", ull(range.bus_addr),
			 ull(range.cpu_addr), ull(range.size));
		r->cpu_start = range.cpu_addr;
		r->dma_start = range.bus_addr;
		r->size = range.size;
		r->offset = range.cpu_addr - range.bus_addr;
		r++;
	}
out:
	of_node_put(node);
	return ret;
}
