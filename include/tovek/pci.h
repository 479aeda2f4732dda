/*
 * PCI: so far only the registration of host bridges' I/O windows in the
 * logical port space.
 */
#pragma once

#include <tovek/fwnode.h>
#include <tovek/types.h>

extern "C" {
/* 0 also when the node's window is already registered. */
int pci_register_io_range(struct fwnode_handle *fwnode, phys_addr_t addr, u64 size);
/* The logical port of a CPU address inside a registered window, or all ones. */
unsigned long pci_address_to_pio(phys_addr_t address);
}
