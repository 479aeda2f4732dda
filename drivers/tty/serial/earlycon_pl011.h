/*
 * The polled PL011 early console's transmit path, on a port of its own so
 * that a test can drive it on registers it makes up.
 */
#pragma once

#include <tovek/types.h>

#define UART01x_DR 0x00
#define UART01x_FR 0x18
#define UART01x_FR_TXFF (1 << 5)
#define UART01x_FR_BUSY (1 << 3)

struct pl011_early_port {
	volatile unsigned char *base;
	// A wait that ran out: the next one gives up at once unless the
	// UART shows room (or has drained) by then.
	bool tx_stuck;
	bool busy_stuck;
};

/*
 * Sends n characters of s, each '\n' as "\r\n", then waits for the UART
 * to drain. Each wait is bounded (about 10 ms); a character that finds no
 * room in time is dropped. Returns how many characters of s were dropped.
 */
unsigned int pl011_early_emit(struct pl011_early_port *port, const char *s, unsigned int n);
