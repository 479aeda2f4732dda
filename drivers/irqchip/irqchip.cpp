/*
 * Boot-time probing of interrupt controllers: the device-tree table that
 * the drivers fill with IRQCHIP_DECLARE, walked parents first.
 */
#include <tovek/init.h>
#include <tovek/irqchip.h>
#include <tovek/of_irq.h>

extern "C" const struct of_device_id __irqchip_of_table[];

/* The table's terminator: the linker script places it after every entry. */
static const struct of_device_id irqchip_of_match_end __used
	__section("__irqchip_of_table_end") __aligned(8) = {};

extern "C" void __init irqchip_init(void)
{
	of_irq_init(__irqchip_of_table);
	// PENDING(acpi): the ACPI probe of the MADT GIC distributor entries (ACPI).
}
