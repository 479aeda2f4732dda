/*
 * The registry of logical I/O port ranges and the translations between
 * logical ports, hardware addresses and CPU addresses.
 * PENDING(pci): the port accessors (logic_inb and family): they need the
 * kernel's mapping of the PCI I/O window (PCI_IOBASE, pci_remap_iospace).
 */
#define pr_fmt(fmt) "LOGIC PIO: " fmt

#include <tovek/logic_pio.h>
#include <tovek/errno.h>
#include <tovek/mutex.h>
#include <tovek/printk.h>
#include <tovek/rculist.h>

extern "C" {
LIST_HEAD(io_range_list);
}

static DEFINE_MUTEX(io_range_mutex);

int logic_pio_register_range(struct logic_pio_hwaddr *new_range)
{
	if (!new_range || !new_range->fwnode || !new_range->size)
		return -EINVAL;

	resource_size_t start = new_range->hw_start;
	resource_size_t end = new_range->hw_start + new_range->size;
	resource_size_t mmio_end = 0;
	resource_size_t iio_sz = MMIO_UPPER_LIMIT;
	struct logic_pio_hwaddr *range;
	int ret = 0;

	mutex_lock(&io_range_mutex);
	list_for_each_entry(range, &io_range_list, list) {
		if (range->fwnode == new_range->fwnode) {
			ret = -EEXIST;
			goto end_register;
		}
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			// Windows may touch but not overlap, in either order.
			if (start < range->hw_start + range->size && range->hw_start < end) {
				ret = -EFAULT;
				goto end_register;
			}
			mmio_end += range->size;
		} else if (range->flags == LOGIC_PIO_INDIRECT &&
			   new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
			if (mmio_end + 0xffff > MMIO_UPPER_LIMIT) {
				ret = -E2BIG;
				goto end_register;
			}
			pr_warn("Requested IO range too big, new size set to 64K\n");
			new_range->size = 0x10000;
		}
		new_range->io_start = mmio_end;
	} else if (new_range->flags == LOGIC_PIO_INDIRECT) {
		if (iio_sz + new_range->size - 1 > IO_SPACE_LIMIT) {
			ret = -E2BIG;
			goto end_register;
		}
		new_range->io_start = iio_sz;
	} else {
		ret = -EINVAL;
		goto end_register;
	}

	// Translations and port accesses walk the list without the mutex.
	list_add_tail_rcu(&new_range->list, &io_range_list);

end_register:
	mutex_unlock(&io_range_mutex);
	return ret;
}

struct logic_pio_hwaddr *find_io_range_by_fwnode(struct fwnode_handle *fwnode)
{
	struct logic_pio_hwaddr *range;

	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->fwnode == fwnode)
			return range;
	}
	return nullptr;
}

static struct logic_pio_hwaddr *find_io_range(unsigned long pio)
{
	struct logic_pio_hwaddr *range;

	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->io_start <= pio && pio < range->io_start + range->size)
			return range;
	}
	pr_err("PIO entry token 0x%lx invalid\n", pio);
	return nullptr;
}

resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
	struct logic_pio_hwaddr *range = find_io_range(pio);

	if (!range)
		return ~resource_size_t(0);
	return range->hw_start + pio - range->io_start;
}

unsigned long logic_pio_trans_hwaddr(struct fwnode_handle *fwnode, resource_size_t addr,
				     resource_size_t size)
{
	struct logic_pio_hwaddr *range = find_io_range_by_fwnode(fwnode);

	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err("IO range not found or invalid\n");
		return ~0UL;
	}
	if (range->size < size) {
		pr_err("resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
		return ~0UL;
	}
	return addr - range->hw_start + range->io_start;
}

unsigned long logic_pio_trans_cpuaddr(resource_size_t addr)
{
	struct logic_pio_hwaddr *range;

	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->flags != LOGIC_PIO_CPU_MMIO)
			continue;
		if (range->hw_start <= addr && addr < range->hw_start + range->size)
			return addr - range->hw_start + range->io_start;
	}
	pr_err("addr %pa not registered in io_range_list\n", &addr);
	return ~0UL;
}
