/*
 * Devices and drivers as the firmware-description code sees them.
 * PENDING(driver-core): the driver core (buses, classes, probing, device links, sysfs);
 * these records carry only the members the device-tree code reads.
 */
#pragma once

#include <tovek/fwnode.h>
#include <tovek/types.h>

struct device_node;
struct of_device_id;
struct irq_domain;
struct bus_dma_region;
struct dma_map_ops;

struct device_driver {
	const char *name;
	const struct of_device_id *of_match_table;
};

struct device {
	struct device *parent;
	const char *init_name;
	const struct device_driver *driver;
	void *driver_data;
	struct device_node *of_node;
	struct fwnode_handle *fwnode;
	struct irq_domain *msi_domain;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	u64 bus_dma_limit;
	const struct bus_dma_region *dma_range_map;
	int numa_node;
	const struct dma_map_ops *dma_ops; // NULL: the direct mapping
	bool dma_coherent;		   // the device snoops the CPU caches
};

static inline struct fwnode_handle *dev_fwnode(const struct device *dev)
{
	return dev->fwnode;
}

static inline void dev_set_msi_domain(struct device *dev, struct irq_domain *d)
{
	dev->msi_domain = d;
}

static inline const char *dev_name(const struct device *dev)
{
	return dev->init_name ? dev->init_name : "";
}
