/*
 * Interrupts described by the device tree: a device's specifiers, their
 * translation through interrupt maps to a controller, the boot-time
 * start of the controllers, and MSI domains.
 */
#pragma once

#include <tovek/irqdomain.h>
#include <tovek/of.h>
#include <tovek/types.h>

struct device;
struct resource;

/* A controller's start routine: its node and its parent controller (or NULL). */
typedef int (*of_irq_init_cb_t)(struct device_node *node, struct device_node *parent);

extern "C" {
struct device_node *of_irq_find_parent(struct device_node *child);
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq);
int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq);
unsigned int irq_of_parse_and_map(struct device_node *dev, int index);
int of_irq_get(struct device_node *dev, int index);
int of_irq_get_byname(struct device_node *dev, const char *name);
int of_irq_count(struct device_node *dev);
int of_irq_to_resource(struct device_node *dev, int index, struct resource *r);
int of_irq_to_resource_table(struct device_node *dev, struct resource *res, int nr_irqs);
void of_irq_init(const struct of_device_id *matches);

u32 of_msi_map_rid(struct device *dev, struct device_node *msi_np, u32 rid_in);
u32 __of_msi_map_rid(struct device *dev, struct device_node **np, u32 rid_in);
struct irq_domain *of_msi_map_get_device_domain(struct device *dev, u32 rid);
struct irq_domain *of_msi_get_domain(struct device *dev, struct device_node *np,
				     enum irq_domain_bus_token token);
void of_msi_configure(struct device *dev, struct device_node *np);
}
