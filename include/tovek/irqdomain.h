/*
 * Interrupt domains: the translation from a controller's own interrupt
 * numbers (hwirq) to kernel interrupt numbers (virq), flat or stacked
 * in a hierarchy of controllers.
 */
#pragma once

#include <tovek/fwnode.h>
#include <tovek/irq.h>
#include <tovek/list.h>
#include <tovek/mutex.h>
#include <tovek/of.h>
#include <tovek/radix-tree.h>
#include <tovek/types.h>

struct irq_domain;
struct irq_domain_chip_generic;
struct irq_affinity_desc;

enum irq_domain_bus_token {
	DOMAIN_BUS_ANY = 0,
	DOMAIN_BUS_WIRED = 1,
	DOMAIN_BUS_PCI_MSI = 2,
	DOMAIN_BUS_PLATFORM_MSI = 3,
	DOMAIN_BUS_NEXUS = 4,
	DOMAIN_BUS_IPI = 5,
	DOMAIN_BUS_FSL_MC_MSI = 6,
	DOMAIN_BUS_TI_SCI_INTA_MSI = 7,
	DOMAIN_BUS_WAKEUP = 8,
	DOMAIN_BUS_VMD_MSI = 9,
};

#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

/* A firmware interrupt specifier: the controller's handle and its cells. */
struct irq_fwspec {
	struct fwnode_handle *fwnode;
	int param_count;
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

/* Firmware handle for controllers that have no device-tree node. */
enum {
	IRQCHIP_FWNODE_REAL = 0,
	IRQCHIP_FWNODE_NAMED = 1,
	IRQCHIP_FWNODE_NAMED_ID = 2,
};

struct irqchip_fwid {
	struct fwnode_handle fwnode;
	unsigned int type;
	char *name;
	void *data;
};

struct irq_domain_ops {
	int (*match)(struct irq_domain *d, struct device_node *node,
		     enum irq_domain_bus_token bus_token);
	int (*select)(struct irq_domain *d, struct irq_fwspec *fwspec,
		      enum irq_domain_bus_token bus_token);
	int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec,
		     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
	int (*alloc)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg);
	void (*free)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs);
	int (*activate)(struct irq_domain *d, struct irq_data *irqd, bool reserve);
	void (*deactivate)(struct irq_domain *d, struct irq_data *irq_data);
	int (*translate)(struct irq_domain *d, struct irq_fwspec *fwspec,
			 unsigned long *out_hwirq, unsigned int *out_type);
};

struct irq_domain {
	struct list_head link;
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_data;
	unsigned int flags;
	unsigned int mapcount;
	struct fwnode_handle *fwnode;
	enum irq_domain_bus_token bus_token;
	struct irq_domain_chip_generic *gc;
	struct irq_domain *parent;
	unsigned long qv_reserved1;
	unsigned long qv_reserved2;
	unsigned long qv_reserved3;
	unsigned long qv_reserved4;
	unsigned long hwirq_max;
	unsigned int revmap_direct_max_irq;
	unsigned int revmap_size;
	struct xarray revmap_tree;
	struct mutex revmap_tree_mutex;
	unsigned int linear_revmap[];
};

/* Domain flags. */
enum {
	IRQ_DOMAIN_FLAG_HIERARCHY = 0x1,
	IRQ_DOMAIN_NAME_ALLOCATED = 0x2,
	IRQ_DOMAIN_FLAG_IPI_PER_CPU = 0x4,
	IRQ_DOMAIN_FLAG_IPI_SINGLE = 0x8,
	IRQ_DOMAIN_FLAG_MSI = 0x10,
	IRQ_DOMAIN_FLAG_MSI_REMAP = 0x20,
	IRQ_DOMAIN_MSI_NOMASK_QUIRK = 0x40,
	IRQ_DOMAIN_FLAG_NONCORE = 0x10000,
};

extern "C" {
extern const struct fwnode_operations irqchip_fwnode_ops;
extern const struct irq_domain_ops irq_domain_simple_ops;
extern struct irq_domain *irq_default_domain;

/* Firmware handles. */
struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name,
						void *data);
void irq_domain_free_fwnode(struct fwnode_handle *fwnode);

/* Creation and removal. */
struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size,
				    irq_hw_number_t hwirq_max, int direct_max,
				    const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags,
					       unsigned int size, struct fwnode_handle *fwnode,
					       const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops,
					 void *host_data);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, irq_hw_number_t first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, irq_hw_number_t first_hwirq,
					    const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
void irq_set_default_host(struct irq_domain *domain);
void irq_domain_update_bus_token(struct irq_domain *domain,
				 enum irq_domain_bus_token bus_token);

/* Lookup and flat mappings. */
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec,
					    enum irq_domain_bus_token bus_token);
unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq);
unsigned int irq_create_mapping_affinity(struct irq_domain *domain, irq_hw_number_t hwirq,
					 const struct irq_affinity_desc *affinity);
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
			       irq_hw_number_t hwirq_base, int count);
unsigned int irq_create_direct_mapping(struct irq_domain *domain);
int irq_domain_associate(struct irq_domain *domain, unsigned int irq, irq_hw_number_t hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       irq_hw_number_t hwirq_base, int count);
void irq_dispose_mapping(unsigned int virq);
int irq_domain_alloc_descs(int virq, unsigned int nr_irqs, irq_hw_number_t hwirq, int node,
			   const struct irq_affinity_desc *affinity);

/* Standard translators. */
int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq,
			     unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, irq_hw_number_t *out_hwirq,
			     unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr,
				const u32 *intspec, unsigned int intsize,
				irq_hw_number_t *out_hwirq, unsigned int *out_type);
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec,
				 unsigned long *out_hwirq, unsigned int *out_type);

/* Hierarchies. */
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq,
				  irq_hw_number_t hwirq, struct irq_chip *chip, void *chip_data);
void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq,
			 struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler,
			 void *handler_data, const char *handler_name);
void irq_domain_reset_irq_data(struct irq_data *irq_data);
int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs, void *arg);
void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs);
void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq,
				 unsigned int nr_irqs);
void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq,
			      unsigned int nr_irqs);
int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs,
			    int node, void *arg, bool realloc,
			    const struct irq_affinity_desc *affinity);
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(struct irq_data *irq_data);
int irq_domain_push_irq(struct irq_domain *domain, int virq, void *arg);
int irq_domain_pop_irq(struct irq_domain *domain, int virq);
void irq_domain_fix_revmap(struct irq_data *d);
bool irq_domain_check_msi_remap(void);
bool irq_domain_hierarchical_is_msi_remap(struct irq_domain *domain);
}

static inline struct fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}

static inline struct fwnode_handle *irq_domain_alloc_named_id_fwnode(const char *name, int id)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, id, name, nullptr);
}

static inline struct fwnode_handle *irq_domain_alloc_fwnode(void *data)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_REAL, 0, nullptr, data);
}

static inline bool is_fwnode_irqchip(const struct fwnode_handle *fwnode)
{
	return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

static inline struct device_node *irq_domain_get_of_node(struct irq_domain *d)
{
	return to_of_node(d->fwnode);
}

/* A linear domain of size entries. */
static inline struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode,
							 unsigned int size,
							 const struct irq_domain_ops *ops,
							 void *host_data)
{
	return __irq_domain_add(fwnode, static_cast<int>(size), size, 0, ops, host_data);
}

static inline struct irq_domain *irq_domain_add_linear(struct device_node *of_node,
						      unsigned int size,
						      const struct irq_domain_ops *ops,
						      void *host_data)
{
	return irq_domain_create_linear(of_fwnode_handle(of_node), size, ops, host_data);
}

/* A domain whose every mapping lives in the radix tree. */
static inline struct irq_domain *irq_domain_create_tree(struct fwnode_handle *fwnode,
						       const struct irq_domain_ops *ops,
						       void *host_data)
{
	return __irq_domain_add(fwnode, 0, ~0UL, 0, ops, host_data);
}

static inline struct irq_domain *irq_domain_add_tree(struct device_node *of_node,
						    const struct irq_domain_ops *ops,
						    void *host_data)
{
	return irq_domain_create_tree(of_fwnode_handle(of_node), ops, host_data);
}

static inline struct irq_domain *irq_domain_add_nomap(struct device_node *of_node,
						     unsigned int max_irq,
						     const struct irq_domain_ops *ops,
						     void *host_data)
{
	return __irq_domain_add(of_fwnode_handle(of_node), 0, max_irq, static_cast<int>(max_irq),
				ops, host_data);
}

static inline struct irq_domain *irq_domain_add_hierarchy(struct irq_domain *parent,
							 unsigned int flags, unsigned int size,
							 struct device_node *node,
							 const struct irq_domain_ops *ops,
							 void *host_data)
{
	return irq_domain_create_hierarchy(parent, flags, size, of_fwnode_handle(node), ops,
					   host_data);
}

static inline unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	return irq_create_mapping_affinity(domain, hwirq, nullptr);
}

static inline int irq_domain_alloc_irqs(struct irq_domain *domain, unsigned int nr_irqs,
					int node, void *arg)
{
	return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}

static inline bool irq_domain_is_hierarchy(struct irq_domain *domain)
{
	return domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY;
}

static inline bool irq_domain_is_ipi(struct irq_domain *domain)
{
	return domain->flags & (IRQ_DOMAIN_FLAG_IPI_PER_CPU | IRQ_DOMAIN_FLAG_IPI_SINGLE);
}

static inline bool irq_domain_is_msi(struct irq_domain *domain)
{
	return domain->flags & IRQ_DOMAIN_FLAG_MSI;
}

static inline bool irq_domain_is_msi_remap(struct irq_domain *domain)
{
	return domain->flags & IRQ_DOMAIN_FLAG_MSI_REMAP;
}

static inline struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode,
							  enum irq_domain_bus_token bus_token)
{
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = fwnode;
	return irq_find_matching_fwspec(&fwspec, bus_token);
}

static inline struct irq_domain *irq_find_matching_host(struct device_node *node,
							enum irq_domain_bus_token bus_token)
{
	return irq_find_matching_fwnode(of_fwnode_handle(node), bus_token);
}

/* A controller's domain: its wired one first, else any. */
static inline struct irq_domain *irq_find_host(struct device_node *node)
{
	struct irq_domain *d = irq_find_matching_host(node, DOMAIN_BUS_WIRED);
	return d ? d : irq_find_matching_host(node, DOMAIN_BUS_ANY);
}
