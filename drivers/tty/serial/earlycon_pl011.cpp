/*
 * A polled console on a PL011 UART, for messages before the serial
 * drivers exist.
 * PENDING(tty): the PL011 serial driver.
 */
#include <asm/io.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/serial_core.h>

#define UART01x_DR 0x00
#define UART01x_FR 0x18
#define UART01x_FR_TXFF (1 << 5)
#define UART01x_FR_BUSY (1 << 3)

static volatile unsigned char *pl011_base;

static void pl011_putc(char c)
{
	while (readl_relaxed(pl011_base + UART01x_FR) & UART01x_FR_TXFF)
		asm volatile("yield");
	writel_relaxed(static_cast<unsigned char>(c), pl011_base + UART01x_DR);
}

static void early_pl011_write(struct console *con, const char *s, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		if (s[i] == '\n')
			pl011_putc('\r');
		pl011_putc(s[i]);
	}
	while (readl(pl011_base + UART01x_FR) & UART01x_FR_BUSY)
		asm volatile("yield");
}

extern "C" int pl011_early_console_setup(struct earlycon_device *device, const char *options)
{
	if (!device->port.membase)
		return -ENODEV;
	pl011_base = device->port.membase;
	device->con->write = early_pl011_write;
	return 0;
}
