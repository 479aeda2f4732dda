/*
 * PENDING: interrupt domains. No domain can be registered yet, so a lookup
 * finds none, no specifier can be mapped to an IRQ number and no IRQ has
 * a trigger type. Callers see the failure forms, never a made-up IRQ.
 */
#include <tovek/irq.h>
#include <tovek/irqdomain.h>
#include <tovek/irqdesc.h>
#include <tovek/interrupt.h>

extern "C" struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec,
						       enum irq_domain_bus_token bus_token)
{
	return nullptr;
}

extern "C" unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	return 0;
}

extern "C" u32 irq_get_trigger_type(unsigned int irq)
{
	return IRQ_TYPE_NONE;
}
