/* The I/O windows of PCI host bridges in the logical port space. */
#include <tovek/pci.h>
#include <tovek/errno.h>
#include <tovek/logic_pio.h>
#include <tovek/slab.h>

int pci_register_io_range(struct fwnode_handle *fwnode, phys_addr_t addr, u64 size)
{
	u64 end;

	if (!size || __builtin_add_overflow(addr, size, &end))
		return -EINVAL;

	auto *range = static_cast<struct logic_pio_hwaddr *>(
		kzalloc(sizeof(struct logic_pio_hwaddr), GFP_KERNEL));
	if (!range)
		return -ENOMEM;
	range->fwnode = fwnode;
	range->size = size;
	range->hw_start = addr;
	range->flags = LOGIC_PIO_CPU_MMIO;

	int ret = logic_pio_register_range(range);
	if (ret)
		kfree(range);
	// The same bridge seen again (a second parse of its ranges) is no error.
	return ret == -EEXIST ? 0 : ret;
}

unsigned long pci_address_to_pio(phys_addr_t address)
{
	return logic_pio_trans_cpuaddr(address);
}
