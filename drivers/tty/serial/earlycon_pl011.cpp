/*
 * A polled console on a PL011 UART, for messages before the serial
 * drivers exist.
 * PENDING(tty): the PL011 serial driver.
 */
#include "earlycon_pl011.h"
#include <asm/io.h>
#include <asm/sysreg.h>
#include <tovek/clocksource/arm_arch_timer.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/serial_core.h>

/*
 * A wait for room lasts at most 1/100 s: ten characters at 9600 baud. A
 * UART that never drains (a wrong address, a stopped clock) must not hold
 * the boot for ever; once a wait has run out, the next one gives up at
 * once, so a dead UART costs one register read a character.
 */
static constexpr unsigned int wait_per_second = 100;
/* The polls of one wait when the counter does not tell the time (CNTFRQ_EL0 of 0). */
static constexpr unsigned long max_polls = 1UL << 20;

static struct pl011_early_port early_port;

static u32 pl011_flags(struct pl011_early_port *port)
{
	return readl(port->base + UART01x_FR);
}

/* Whether the flags in bits cleared within the budget; *stuck records a wait that ran out. */
static bool pl011_wait_clear(struct pl011_early_port *port, u32 bits, bool *stuck)
{
	if (!(pl011_flags(port) & bits)) {
		*stuck = false;
		return true;
	}
	if (*stuck)
		return false;
	// The architected counter runs from the first instruction.
	u64 budget = (read_sysreg(cntfrq_el0) & 0xffffffff) / wait_per_second;
	u64 start = arch_timer_read_counter();
	for (unsigned long polls = 0; polls < max_polls; polls++) {
		asm volatile("yield");
		if (!(pl011_flags(port) & bits))
			return true;
		if (budget && arch_timer_read_counter() - start >= budget)
			break;
	}
	*stuck = true;
	return false;
}

static bool pl011_putc(struct pl011_early_port *port, char c)
{
	if (!pl011_wait_clear(port, UART01x_FR_TXFF, &port->tx_stuck))
		return false;
	writel_relaxed(static_cast<unsigned char>(c), port->base + UART01x_DR);
	return true;
}

unsigned int pl011_early_emit(struct pl011_early_port *port, const char *s, unsigned int n)
{
	unsigned int dropped = 0;

	for (unsigned int i = 0; i < n; i++) {
		if (s[i] == '\n')
			pl011_putc(port, '\r');
		if (!pl011_putc(port, s[i]))
			dropped++;
	}
	pl011_wait_clear(port, UART01x_FR_BUSY, &port->busy_stuck);
	return dropped;
}

static void early_pl011_write(struct console *con, const char *s, unsigned int n)
{
	pl011_early_emit(&early_port, s, n);
}

extern "C" int pl011_early_console_setup(struct earlycon_device *device, const char *options)
{
	if (!device->port.membase)
		return -ENODEV;
	early_port = { .base = device->port.membase, .tx_stuck = false, .busy_stuck = false };
	device->con->write = early_pl011_write;
	return 0;
}
