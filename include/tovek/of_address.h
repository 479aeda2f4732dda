/*
 * Address translation on the live device tree: "reg" entries mapped up
 * through the "ranges" of every bus to CPU physical addresses, their
 * resources and mappings, PCI "ranges" and the DMA windows of a device.
 */
#pragma once

#include <tovek/dma-direct.h>
#include <tovek/ioport.h>
#include <tovek/of.h>

struct of_bus;

struct of_pci_range_parser {
	struct device_node *node;
	const struct of_bus *bus;
	const __be32 *range; // next entry
	const __be32 *end;
	int na; // the node's own address cells
	int ns; // the node's own size cells
	int pna; // address cells of the node's parent bus
	bool dma; // parsing "dma-ranges"
};

struct of_pci_range {
	union {
		u64 pci_addr;
		u64 bus_addr;
	};
	u64 cpu_addr; // DT_BAD_ADDR when it does not translate
	u64 size;
	u32 flags;
};

extern "C" {
const __be32 *of_get_address(struct device_node *dev, int index, u64 *size,
			     unsigned int *flags);
const __be32 *of_get_pci_address(struct device_node *dev, int bar_no, u64 *size,
				 unsigned int *flags);
u64 of_translate_address(struct device_node *dev, const __be32 *in_addr);
u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_dma_addr);
struct device_node *__of_get_dma_parent(const struct device_node *np);
bool of_dma_is_coherent(struct device_node *np);

int __of_address_to_resource(struct device_node *dev, const __be32 *addrp, u64 size,
			     unsigned int flags, const char *name, struct resource *r);
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
int of_pci_address_to_resource(struct device_node *dev, int bar, struct resource *r);
void *of_iomap(struct device_node *np, int index);
void *of_io_request_and_map(struct device_node *np, int index, const char *name);
struct device_node *of_find_matching_node_by_address(struct device_node *from,
						     const struct of_device_id *matches,
						     u64 base_address);

int of_pci_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node);
int of_pci_dma_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node);
struct of_pci_range *of_pci_range_parser_one(struct of_pci_range_parser *parser,
					     struct of_pci_range *range);
int of_pci_range_to_resource(struct of_pci_range *range, struct device_node *np,
			     struct resource *res);
/* The caller owns *map and frees it with kfree. */
int of_dma_get_range(struct device_node *np, const struct bus_dma_region **map);
}

#define for_each_of_pci_range(parser, range) \
	for (; of_pci_range_parser_one(parser, range);)
