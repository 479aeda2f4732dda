/*
 * Early consoles: polled UART drivers started from the device tree's
 * "/chosen" stdout path before the serial drivers exist.
 * PENDING(tty): the serial core (uart_port and uart drivers) and the
 * "earlycon=" option.
 * PENDING(acpi): ACPI's SPCR.
 * Here is only what the early console needs.
 */
#pragma once

#include <tovek/console.h>
#include <tovek/types.h>

/* Register access widths of an early UART. */
#define UPIO_MEM 2     // 8-bit
#define UPIO_MEM32 3   // 32-bit, little endian
#define UPIO_MEM32BE 6 // 32-bit, big endian
#define UPIO_MEM16 7   // 16-bit

/* Where the UART is and how to drive it, as the device tree says. */
struct earlycon_port {
	volatile unsigned char *membase;
	phys_addr_t mapbase;
	unsigned int regshift;
	unsigned char iotype;
	unsigned int uartclk;
};

struct earlycon_device {
	struct console *con;
	struct earlycon_port port;
	char options[16]; // at most 15 characters of console options
	unsigned int baud;
};

/* One early-console driver: its set-up fills in con->write. */
struct earlycon_id {
	char name[15];
	char name_term; // keeps name terminated whatever its contents
	char compatible[128];
	int (*setup)(struct earlycon_device *device, const char *options);
};

extern "C" {
/* The early-console drivers, in the order they are tried. */
extern const struct earlycon_id __earlycon_table[];
extern const struct earlycon_id *const __earlycon_table_end;

/*
 * Starts the early console match describes on the flat-tree node: 0, or
 * -ENXIO (no usable address), -EINVAL (unsupported register width),
 * -ENODEV (the driver left no write routine), -EBUSY (an early console
 * already runs) or the driver's error.
 */
int of_setup_earlycon(const struct earlycon_id *match, unsigned long node, const char *options);

/* The PL011 early console. */
int pl011_early_console_setup(struct earlycon_device *device, const char *options);
}
