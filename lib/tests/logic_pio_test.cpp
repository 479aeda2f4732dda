/* The logical I/O port registry and its translations. */
#include <tovek/logic_pio.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/pci.h>
#include <tovek/slab.h>
#include "logic_pio_fixture.h"

static struct fwnode_handle hosts[6];

/* Registers a fresh range; a refused one is freed at once. */
static int add_range(struct fwnode_handle *fw, u64 hw, u64 size, unsigned long flags,
		     struct logic_pio_hwaddr **out = nullptr)
{
	auto *r = static_cast<struct logic_pio_hwaddr *>(
		kzalloc(sizeof(struct logic_pio_hwaddr), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->fwnode = fw;
	r->hw_start = hw;
	r->size = size;
	r->flags = flags;
	int err = logic_pio_register_range(r);
	if (err)
		kfree(r);
	else if (out)
		*out = r;
	return err;
}

KTEST(logic_pio, mmio_windows_get_consecutive_ports)
{
	scoped_io_ranges io;
	struct logic_pio_hwaddr *a = nullptr, *b = nullptr, *below = nullptr;

	ASSERT_EQ(add_range(&hosts[0], 0x3eff0000, 0x10000, LOGIC_PIO_CPU_MMIO, &a), 0);
	ASSERT_EQ(add_range(&hosts[1], 0x50000000, 0x100000, LOGIC_PIO_CPU_MMIO, &b), 0);
	EXPECT_EQ(a->io_start, 0u);
	EXPECT_EQ(b->io_start, 0x10000u);

	EXPECT_EQ(add_range(&hosts[0], 0x60000000, 0x1000, LOGIC_PIO_CPU_MMIO), -EEXIST);
	EXPECT_EQ(add_range(&hosts[2], 0x3eff8000, 0x1000, LOGIC_PIO_CPU_MMIO), -EFAULT);
	// Ending exactly where a registered window starts is no overlap.
	ASSERT_EQ(add_range(&hosts[3], 0x3efe0000, 0x10000, LOGIC_PIO_CPU_MMIO, &below), 0);
	EXPECT_EQ(below->io_start, 0x110000u);

	EXPECT_EQ(logic_pio_trans_cpuaddr(0x50000010), 0x10010UL);
	EXPECT_EQ(logic_pio_to_hwaddr(0x10010), 0x50000010u);
	EXPECT_EQ(pci_address_to_pio(0x3eff0100), 0x100UL);

	ktest_capture_start();
	EXPECT_EQ(logic_pio_trans_cpuaddr(0x60000000), ~0UL);
	EXPECT_EQ(logic_pio_to_hwaddr(0x200000), ~0ULL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("not registered in io_range_list"), 1);
	EXPECT_EQ(ktest_capture_count("LOGIC PIO: PIO entry token 0x200000 invalid"), 1);
}

KTEST(logic_pio, port_space_limits)
{
	scoped_io_ranges io;
	struct logic_pio_hwaddr *big = nullptr, *host = nullptr;

	ktest_capture_start();
	ASSERT_EQ(add_range(&hosts[0], 0x40000000, 0x2000000, LOGIC_PIO_CPU_MMIO, &big), 0);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("LOGIC PIO: Requested IO range too big, new size set to 64K"), 1);
	EXPECT_EQ(big->size, 0x10000u);
	EXPECT_EQ(big->io_start, 0u);

	// Indirect hosts live above the memory-mapped ports, up to the end of the space.
	ASSERT_EQ(add_range(&hosts[1], 0x0, 0x4000, LOGIC_PIO_INDIRECT, &host), 0);
	EXPECT_EQ(host->io_start, 0xffbfffu);
	EXPECT_EQ(add_range(&hosts[2], 0x0, 2, LOGIC_PIO_INDIRECT), -E2BIG);

	EXPECT_EQ(add_range(&hosts[3], 0x0, 0x10, 7), -EINVAL);
	EXPECT_EQ(add_range(&hosts[3], 0x0, 0, LOGIC_PIO_INDIRECT), -EINVAL);
	EXPECT_EQ(add_range(nullptr, 0x0, 0x10, LOGIC_PIO_INDIRECT), -EINVAL);
	EXPECT_EQ(logic_pio_register_range(nullptr), -EINVAL);

	EXPECT_TRUE(find_io_range_by_fwnode(&hosts[1]) == host);
	EXPECT_TRUE(find_io_range_by_fwnode(&hosts[5]) == nullptr);

	ktest_capture_start();
	EXPECT_EQ(logic_pio_trans_hwaddr(&hosts[1], 0x10, 0x8), 0xffbfffUL + 0x10);
	EXPECT_EQ(logic_pio_trans_hwaddr(&hosts[1], 0x10, 0x8000), ~0UL);
	// A memory-mapped window is no indirect host.
	EXPECT_EQ(logic_pio_trans_hwaddr(&hosts[0], 0x10, 0x8), ~0UL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("cannot fit in IO range size"), 1);
	EXPECT_EQ(ktest_capture_count("LOGIC PIO: IO range not found or invalid"), 1);
}

KTEST(logic_pio, pci_io_windows_register_once)
{
	scoped_io_ranges io;

	EXPECT_EQ(pci_register_io_range(&hosts[0], 0x3eff0000, 0), -EINVAL);
	EXPECT_EQ(pci_register_io_range(&hosts[0], ~0ULL - 0xff, 0x100), -EINVAL);
	EXPECT_EQ(pci_register_io_range(&hosts[0], 0x3eff0000, 0x10000), 0);
	// The same bridge again: accepted, not added twice.
	EXPECT_EQ(pci_register_io_range(&hosts[0], 0x3eff0000, 0x10000), 0);
	size_t n = 0;
	struct logic_pio_hwaddr *pos;
	list_for_each_entry(pos, &io_range_list, list)
		n++;
	EXPECT_EQ(n, 1u);

	struct logic_pio_hwaddr *r = find_io_range_by_fwnode(&hosts[0]);
	ASSERT_TRUE(r != nullptr);
	EXPECT_EQ(r->flags, static_cast<unsigned long>(LOGIC_PIO_CPU_MMIO));
	EXPECT_EQ(pci_address_to_pio(0x3eff0100), 0x100UL);
}
