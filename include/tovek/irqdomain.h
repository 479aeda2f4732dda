/*
 * Interrupt domains: the translation from a controller's own interrupt
 * numbers to kernel IRQ numbers. PENDING: interrupt domains; no domain
 * can be registered yet, so every lookup finds none and nothing maps.
 */
#pragma once

#include <tovek/fwnode.h>
#include <tovek/of.h>
#include <tovek/types.h>

struct irq_domain;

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

struct irq_fwspec {
	struct fwnode_handle *fwnode;
	int param_count;
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

extern "C" {
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec,
					    enum irq_domain_bus_token bus_token);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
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
