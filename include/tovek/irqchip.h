/*
 * Interrupt-controller probing: drivers name the device-tree compatibles
 * they serve in a link-time table, and the architecture's interrupt set-up
 * starts every controller found, parents before children.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/of.h>
#include <tovek/of_irq.h>

/*
 * One entry of the controller table: `fn` (node, parent) starts the
 * controller of every node compatible with `compat`.
 */
#define IRQCHIP_DECLARE(name, compat, fn)                                        \
	static const struct of_device_id __irqchip_of_table_##name __used        \
		__section("__irqchip_of_table") __aligned(8) = {                 \
			.compatible = compat,                                    \
			.data = reinterpret_cast<const void *>(                  \
				static_cast<of_irq_init_cb_t>(fn)),              \
		}

extern "C" {
void irqchip_init(void);
}
