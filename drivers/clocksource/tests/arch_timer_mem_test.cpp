/*
 * The memory-mapped timer on a register model in ordinary memory: the
 * choice of frame, the split counter read, programming, shutting down and
 * the interrupt handler; and the frame numbers of a device tree.
 */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include <tovek/of.h>

#include "../arch_timer_mem.h"
#include "../../of/tests/of_test_tree.h"

KTEST_DTB(timer_mem);

namespace {
/* A control frame and one timer frame: every write sticks, as on a frame that grants all access. */
struct model {
	alignas(4096) u32 ctl[1024];
	alignas(4096) u32 frame[1024];
};
struct model m;

u32 &reg(u32 *regs, unsigned int offset)
{
	return regs[offset / 4];
}

void model_reset(void)
{
	for (auto &r : m.ctl)
		r = 0;
	for (auto &r : m.frame)
		r = 0;
}

struct arch_timer_mem three_frames(void)
{
	struct arch_timer_mem mem = {};
	mem.frame[0].valid = mem.frame[1].valid = mem.frame[2].valid = true;
	return mem;
}

unsigned int events;
void count_event(struct clock_event_device *)
{
	events++;
}
} // namespace

KTEST(arch_timer_mem, first_virtual_frame_wins_else_last_physical)
{
	model_reset();
	bool virt;
	struct arch_timer_mem mem = three_frames();
	reg(m.ctl, CNTTIDR) = (1U << (1 * 4 + 1)) | (1U << (2 * 4 + 1));	// frames 1 and 2 have a virtual timer
	EXPECT_TRUE(arch_timer_mem_find_best_frame(m.ctl, &mem, &virt) == &mem.frame[1]);
	EXPECT_TRUE(virt);
	EXPECT_EQ(reg(m.ctl, CNTACR(0)), 0x3fU);	// every access right was asked for

	reg(m.ctl, CNTTIDR) = 0;
	EXPECT_TRUE(arch_timer_mem_find_best_frame(m.ctl, &mem, &virt) == &mem.frame[2]);
	EXPECT_FALSE(virt);

	struct arch_timer_mem none = {};
	EXPECT_TRUE(arch_timer_mem_find_best_frame(m.ctl, &none, &virt) == nullptr);
}

KTEST(arch_timer_mem, counter_is_read_in_two_halves)
{
	model_reset();
	reg(m.frame, CNTVCT_LO) = 0x89abcdefU;
	reg(m.frame, CNTVCT_LO + 4) = 0x01234567U;
	EXPECT_EQ(arch_counter_get_cnt_mem(m.frame, CNTVCT_LO), 0x0123456789abcdefULL);
}

static const struct { const char *name; bool virt; unsigned int cnt, cval, ctl; } prog_cases[] = {
	{ "virtual", true, CNTVCT_LO, CNTV_CVAL_LO, CNTV_CTL },
	{ "physical", false, CNTPCT_LO, CNTP_CVAL_LO, CNTP_CTL },
};

KTEST_TABLE(arch_timer_mem, programs_an_absolute_compare_value, prog_cases, c)
{
	model_reset();
	static struct arch_timer tm;
	tm.base = m.frame;
	tm.virt = c.virt;
	arch_timer_mem_evt_setup(&tm, 62500000);
	EXPECT_STREQ(tm.evt.name, "arch_mem_timer");
	EXPECT_EQ(tm.evt.features, CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_DYNIRQ);

	reg(m.frame, c.cnt) = 0xfffffff0U;	// the low half is about to carry
	reg(m.frame, c.cnt + 4) = 1;
	reg(m.frame, c.ctl) = ARCH_TIMER_CTRL_ENABLE | ARCH_TIMER_CTRL_IT_MASK;
	EXPECT_EQ(tm.evt.set_next_event(0x20, &tm.evt), 0);
	EXPECT_EQ(reg(m.frame, c.cval), 0x10U);
	EXPECT_EQ(reg(m.frame, c.cval + 4), 2U);
	EXPECT_EQ(reg(m.frame, c.ctl), ARCH_TIMER_CTRL_ENABLE);

	EXPECT_EQ(tm.evt.set_state_shutdown(&tm.evt), 0);
	EXPECT_EQ(reg(m.frame, c.ctl) & ARCH_TIMER_CTRL_ENABLE, 0U);

	// The handler acts only on a raised status, and masks it.
	events = 0;
	tm.evt.event_handler = count_event;
	reg(m.frame, c.ctl) = ARCH_TIMER_CTRL_ENABLE;
	EXPECT_EQ(arch_timer_mem_handler(0, &tm), IRQ_NONE);
	reg(m.frame, c.ctl) = ARCH_TIMER_CTRL_ENABLE | ARCH_TIMER_CTRL_IT_STAT;
	EXPECT_EQ(arch_timer_mem_handler(0, &tm), IRQ_HANDLED);
	EXPECT_EQ(events, 1U);
	EXPECT_TRUE(reg(m.frame, c.ctl) & ARCH_TIMER_CTRL_IT_MASK);
}

static const struct { const char *name; const char *path; int ret; const char *msg; } frame_cases[] = {
	{ "two good frames", "/timer@1000", 0, nullptr },
	{ "no frame-number", "/timer@10000", -EINVAL, "arch_timer: [Firmware Bug]: Missing frame-number." },
	{ "frame-number 8", "/timer@20000", -EINVAL, "arch_timer: [Firmware Bug]: Wrong frame-number, only 0-7 are permitted." },
	{ "frame-number twice", "/timer@30000", -EINVAL, "arch_timer: [Firmware Bug]: Duplicated frame-number." },
};

KTEST_TABLE(arch_timer_mem, device_tree_frame_numbers, frame_cases, c)
{
	of_test_tree tree(ktest_dtb(timer_mem));
	struct device_node *np = of_find_node_by_path(c.path);
	ASSERT_TRUE(np != nullptr);
	struct arch_timer_mem mem = {};
	ktest_capture_start();
	EXPECT_EQ(arch_timer_mem_of_frames(np, &mem), c.ret);
	ktest_capture_stop();
	if (c.msg)
		EXPECT_EQ(ktest_capture_count(c.msg), 1);
	if (!c.ret) {
		EXPECT_TRUE(mem.frame[0].valid && mem.frame[3].valid);
		EXPECT_FALSE(mem.frame[1].valid);
		EXPECT_EQ(mem.frame[3].cntbase, static_cast<phys_addr_t>(0x4000));
		EXPECT_EQ(mem.frame[3].size, 0x1000UL);
	}
	of_node_put(np);
}
