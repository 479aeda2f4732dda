/*
 * Interrupt descriptors as the firmware-description code sees them.
 * PENDING: interrupt descriptors; no IRQ number exists yet.
 */
#pragma once

#include <tovek/types.h>

/* Trigger types: the low four bits of a descriptor's configuration. */
#define IRQ_TYPE_NONE 0x0
#define IRQ_TYPE_EDGE_RISING 0x1
#define IRQ_TYPE_EDGE_FALLING 0x2
#define IRQ_TYPE_EDGE_BOTH (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING)
#define IRQ_TYPE_LEVEL_HIGH 0x4
#define IRQ_TYPE_LEVEL_LOW 0x8
#define IRQ_TYPE_SENSE_MASK 0xf

extern "C" {
/* The trigger type recorded for an IRQ, IRQ_TYPE_NONE when it has none. */
u32 irq_get_trigger_type(unsigned int irq);
}
