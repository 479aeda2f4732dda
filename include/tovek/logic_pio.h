/*
 * The logical I/O port space. This processor has no port instructions:
 * ports below MMIO_UPPER_LIMIT are windows of memory-mapped PCI I/O space,
 * the ports above it belong to indirect hosts, bus controllers that run
 * port cycles through their own registers.
 */
#pragma once

#include <tovek/fwnode.h>
#include <tovek/ioport.h>
#include <tovek/list.h>
#include <tovek/types.h>

enum {
	LOGIC_PIO_INDIRECT = 0, // ports served by the host's operations
	LOGIC_PIO_CPU_MMIO = 1, // ports mapped into CPU memory
};

#define IO_SPACE_LIMIT 0xffffffUL
#define PIO_INDIRECT_SIZE 0x4000UL
#define MMIO_UPPER_LIMIT (IO_SPACE_LIMIT - PIO_INDIRECT_SIZE)
static_assert(MMIO_UPPER_LIMIT == 0xffbfff);

struct logic_pio_host_ops {
	u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
	void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
	u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth,
		   unsigned int count);
	void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth,
		     unsigned int count);
};

/* One registered range; identified by its firmware node. */
struct logic_pio_hwaddr {
	struct list_head list;
	struct fwnode_handle *fwnode;
	resource_size_t hw_start; // CPU physical address, or the host's bus address
	resource_size_t io_start; // first logical port, set at registration
	resource_size_t size;
	unsigned long flags;
	void *hostdata;
	const struct logic_pio_host_ops *ops;
};

extern "C" {
/* Registered ranges in registration order; they are never removed. */
extern struct list_head io_range_list;

int logic_pio_register_range(struct logic_pio_hwaddr *new_range);
struct logic_pio_hwaddr *find_io_range_by_fwnode(struct fwnode_handle *fwnode);
unsigned long logic_pio_trans_hwaddr(struct fwnode_handle *fwnode, resource_size_t addr,
				     resource_size_t size);
unsigned long logic_pio_trans_cpuaddr(resource_size_t addr);
resource_size_t logic_pio_to_hwaddr(unsigned long pio);
}
