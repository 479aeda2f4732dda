/*
 * Walks the timer table: every available device-tree node matching an
 * entry gets that entry's init; one node's failure does not stop the rest.
 */
#include <tovek/clocksource/timer_probe.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/printk.h>

extern "C" const struct of_device_id __timer_of_table[];

/* The table's terminator: the linker script places it after every entry. */
static const struct of_device_id timer_of_match_end __used __section("__timer_of_table_end") __aligned(8) = {};

extern "C" void __init timer_probe(void)
{
	struct device_node *np;
	const struct of_device_id *match;
	unsigned int timers = 0;

	for_each_matching_node_and_match(np, __timer_of_table, &match) {
		if (!of_device_is_available(np))
			continue;
		auto init = reinterpret_cast<of_init_fn_1_ret>(const_cast<void *>(match->data));
		int ret = init(np);
		if (ret) {
			if (ret != -EPROBE_DEFER)
				pr_err("Failed to initialize '%pOF': %d\n", np, ret);
			continue;
		}
		timers++;
	}
	// PENDING(acpi): the ACPI timer probes (the GTDT), with ACPI.
	if (!timers)
		pr_crit("%s: no matching timers found\n", __func__);
}
