/*
 * The helpers both GIC drivers share, on memory standing in for the
 * registers: the two-bit trigger fields and the quirk tables.
 */
#include <tovek/errno.h>
#include <tovek/irq.h>
#include <tovek/irqchip/arm-gic-common.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

static int syncs;
static void count_sync(void)
{
	syncs++;
}

static const struct {
	unsigned int irq;
	unsigned int type;
	u32 before[2];
	u32 after[2];
	int syncs;
} configure_cases[] = {
	{ 32, IRQ_TYPE_EDGE_RISING, { 0, 0 }, { 0x2, 0 }, 1 },		 // first field of a word
	{ 47, IRQ_TYPE_EDGE_RISING, { 0, 0 }, { 0x80000000, 0 }, 1 },	 // last field
	{ 48, IRQ_TYPE_EDGE_FALLING, { 0, 0 }, { 0, 0x2 }, 1 },		 // the next word
	{ 33, IRQ_TYPE_LEVEL_HIGH, { 0xffffffff, 0 }, { 0xfffffff7, 0 }, 1 }, // level clears only the upper bit
	{ 33, IRQ_TYPE_LEVEL_HIGH, { 0x1, 0 }, { 0x1, 0 }, 0 },		 // nothing to change: no write, no sync
	{ 34, IRQ_TYPE_EDGE_RISING, { 0x20, 0 }, { 0x20, 0 }, 0 },
};

KTEST_TABLE(gic_common, trigger_field_of_each_interrupt, configure_cases, c)
{
	// Words for interrupts 32-63, addressed as the driver does from the register block's start.
	u32 regs[4] = { 0, 0, c.before[0], c.before[1] };
	syncs = 0;
	EXPECT_EQ(gic_configure_irq(c.irq, c.type, regs, count_sync), 0);
	EXPECT_EQ(regs[2], c.after[0]);
	EXPECT_EQ(regs[3], c.after[1]);
	EXPECT_EQ(syncs, c.syncs);
}

static bool applied;
static bool quirk_applies(void *data)
{
	applied = true;
	return *static_cast<bool *>(data);
}

static const struct gic_quirk test_quirks[] = {
	{ .desc = "by compatible", .compatible = "tovek,no-such-gic", .init = quirk_applies },
	{ .desc = "implementer only", .init = quirk_applies, .iidr = 0x0000043b, .mask = 0x00000fff },
	{ .desc = "exact part", .init = quirk_applies, .iidr = 0x0201143b, .mask = 0xffffffff },
	{}
};

static const struct {
	u32 iidr;
	bool applies;
	int printed;
	const char *last;
} quirk_cases[] = {
	{ 0x0300043b, true, 1, "GIC: enabling workaround for implementer only" },
	{ 0x0201143b, true, 2, "GIC: enabling workaround for exact part" },	 // both entries match
	{ 0x0201143b, false, 0, nullptr },	 // init declines: nothing printed
	{ 0x00000000, true, 0, nullptr },	 // matches nothing
};

KTEST_TABLE(gic_common, quirks_match_masked_iidr, quirk_cases, c)
{
	bool applies = c.applies;
	applied = false;
	ktest_capture_start();
	gic_enable_quirks(c.iidr, test_quirks, &applies);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("GIC: enabling workaround for"), c.printed);
	if (c.last)
		EXPECT_EQ(ktest_capture_count(c.last), 1);
	EXPECT_EQ(applied, c.iidr != 0);
	// A compatible-matched entry is never taken by its IIDR.
	EXPECT_EQ(ktest_capture_count("by compatible"), 0);
}
