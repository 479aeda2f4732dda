/*
 * Boot-time probing of timers: drivers name the device-tree compatibles
 * they serve in a link-time table, and the architecture's time set-up
 * starts every available node that matches.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/of.h>

typedef int (*of_init_fn_1_ret)(struct device_node *);

#define TIMER_OF_DECLARE(name, compat, fn)                                       \
	static const struct of_device_id __timer_of_table_##name __used          \
		__section("__timer_of_table") __aligned(8) = {                   \
			.compatible = compat,                                    \
			.data = reinterpret_cast<const void *>(                  \
				static_cast<of_init_fn_1_ret>(fn)),              \
		}

extern "C" {
void timer_probe(void);
}
