/* Flat-tree address translation, as early consoles use it. */
#include "../../../lib/tests/dynamic_debug_fixture.h"
#include "fdt_fixture.h"
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/of.h>

KTEST_DTB(fdt_address);
KTEST_DTB(fdt_address_root3);

static const struct {
	const char *path;
	u64 addr;
	const char *message;
} fdt_translate_cases[] = {
	{ "/bus@9000000/dev@1000", 0x9001000, nullptr },
	{ "/bus@9000000/outside@20000", DT_BAD_ADDR, nullptr },
	{ "/noranges/dev@1000", DT_BAD_ADDR, nullptr },
	{ "/empty/dev@1000", 0x1000, nullptr },
	{ "/badcells/dev@0", DT_BAD_ADDR, "OF: fdt: Bad cell count for dev@0" },
	{ "/wide/dev@1,2000", 0x10002000, nullptr },
	// An entry larger than any "ranges": nothing matches, nothing is read past it.
	{ "/hugesize/dev@0", DT_BAD_ADDR, "OF: fdt: not found !" },
	{ "/noreg@0", DT_BAD_ADDR, "OF: fdt: warning: device tree node 'noreg@0' has no address." },
	// Read as 64 bits these would name another address (an early console
	// at it polls whatever is there).
	{ "/wide3/dev@1,0,1000", DT_BAD_ADDR, "OF: fdt: address of dev@1,0,1000 does not fit 64 bits" },
	{ "/wide3/dev@0,0,1000", 0x1000, nullptr },
	{ "/widerange/dev@0,0,1000", DT_BAD_ADDR, "OF: fdt: not found !" },
	{ "/high/dev@1,0", DT_BAD_ADDR, "OF: fdt: address of dev@1,0 does not fit 32 bits" },
	{ "/high/dev@0,2000", 0x2000, nullptr },
	{ "/wrap/inner/dev@2000", DT_BAD_ADDR, "OF: fdt: address of dev@2000 does not fit 64 bits" },
};

KTEST_TABLE(fdt_address, translate, fdt_translate_cases, c)
{
	scoped_fdt f(ktest_dtb(fdt_address));
	ASSERT_TRUE(f.ok());
	early_init_dt_scan_root();
	int node = fdt_path_offset(f.blob(), c.path);
	ASSERT_TRUE(node > 0);
	scoped_ddebug dd("file drivers/of/fdt_address.cpp");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	EXPECT_EQ(of_flat_dt_translate_address(static_cast<unsigned long>(node)), c.addr);
	ktest_capture_stop();
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}

/* A device at the root is read in the root's cells; three of them must still fit 64 bits. */
static const struct {
	const char *path;
	u64 addr;
} root3_cases[] = {
	{ "/uart@1,0,9000000", DT_BAD_ADDR },
	{ "/uart@0,0,9000000", 0x9000000 },
};

KTEST_TABLE(fdt_address, root_with_three_address_cells, root3_cases, c)
{
	scoped_fdt f(ktest_dtb(fdt_address_root3));
	ASSERT_TRUE(f.ok());
	early_init_dt_scan_root();
	int node = fdt_path_offset(f.blob(), c.path);
	ASSERT_TRUE(node > 0);
	ktest_capture_start();
	EXPECT_EQ(of_flat_dt_translate_address(static_cast<unsigned long>(node)), c.addr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("does not fit 64 bits"), c.addr == DT_BAD_ADDR ? 1 : 0);
}
