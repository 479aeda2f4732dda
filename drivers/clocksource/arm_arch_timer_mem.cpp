/*
 * The memory-mapped generic timer: a control frame that says which timer
 * frames exist and grants access to them, and frames with their own
 * counter and comparators. One frame becomes a clock event device that
 * serves every CPU.
 */
#define pr_fmt(fmt) "arch_timer: " fmt

#include <asm/io.h>
#include <tovek/clockchips.h>
#include <tovek/clocksource.h>
#include <tovek/clocksource/timer_probe.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/of.h>
#include <tovek/of_address.h>
#include <tovek/of_irq.h>
#include <tovek/printk.h>
#include <tovek/slab.h>

#include "arch_timer_mem.h"

#define CNTACR_ALL (CNTACR_RFRQ | CNTACR_RWPT | CNTACR_RPCT | CNTACR_RWVT | CNTACR_RVCT | CNTACR_RVOFF)

struct arch_timer_mem_frame *arch_timer_mem_find_best_frame(void *cntctlbase, struct arch_timer_mem *mem,
							    bool *use_virtual)
{
	struct arch_timer_mem_frame *best = nullptr;
	u32 cnttidr = readl_relaxed(static_cast<char *>(cntctlbase) + CNTTIDR);

	*use_virtual = false;
	for (unsigned int i = 0; i < ARCH_TIMER_MEM_MAX_FRAMES; i++) {
		struct arch_timer_mem_frame *frame = &mem->frame[i];
		if (!frame->valid)
			continue;
		// Ask for every access right, then see which the frame grants.
		void *acr = static_cast<char *>(cntctlbase) + CNTACR(i);
		writel_relaxed(CNTACR_ALL, acr);
		u32 cntacr = readl_relaxed(acr);
		if ((cnttidr & (1U << (i * 4 + 1))) && (cntacr & (CNTACR_RWVT | CNTACR_RVCT)) == (CNTACR_RWVT | CNTACR_RVCT)) {
			*use_virtual = true;
			return frame;
		}
		if ((cntacr & (CNTACR_RWPT | CNTACR_RPCT)) == (CNTACR_RWPT | CNTACR_RPCT))
			best = frame;
	}
	return best;
}

u64 arch_counter_get_cnt_mem(void *base, unsigned int offset_lo)
{
	char *b = static_cast<char *>(base);
	u32 hi, lo, hi2;
	do {
		hi = readl_relaxed(b + offset_lo + 4);
		lo = readl_relaxed(b + offset_lo);
		hi2 = readl_relaxed(b + offset_lo + 4);
	} while (hi != hi2);
	return (static_cast<u64>(hi) << 32) | lo;
}

static struct arch_timer *to_arch_timer(struct clock_event_device *evt)
{
	return container_of(evt, struct arch_timer, evt);
}

static unsigned int ctl_offset(const struct arch_timer *t)
{
	return t->virt ? CNTV_CTL : CNTP_CTL;
}

static int arch_timer_mem_set_next_event(unsigned long evt, struct clock_event_device *clk)
{
	struct arch_timer *t = to_arch_timer(clk);
	char *base = static_cast<char *>(t->base);
	u32 ctrl = readl_relaxed(base + ctl_offset(t));
	// A running comparator is stopped before its compare value changes.
	if (ctrl & ARCH_TIMER_CTRL_ENABLE) {
		ctrl &= ~ARCH_TIMER_CTRL_ENABLE;
		writel_relaxed(ctrl, base + ctl_offset(t));
	}
	ctrl |= ARCH_TIMER_CTRL_ENABLE;
	ctrl &= ~ARCH_TIMER_CTRL_IT_MASK;
	unsigned int cval = t->virt ? CNTV_CVAL_LO : CNTP_CVAL_LO;
	u64 cnt = arch_counter_get_cnt_mem(base, t->virt ? CNTVCT_LO : CNTPCT_LO) + evt;
	writel_relaxed(static_cast<u32>(cnt), base + cval);
	writel_relaxed(static_cast<u32>(cnt >> 32), base + cval + 4);
	writel_relaxed(ctrl, base + ctl_offset(t));
	return 0;
}

static int arch_timer_mem_shutdown(struct clock_event_device *clk)
{
	struct arch_timer *t = to_arch_timer(clk);
	char *base = static_cast<char *>(t->base);
	u32 ctrl = readl_relaxed(base + ctl_offset(t));
	writel_relaxed(ctrl & ~ARCH_TIMER_CTRL_ENABLE, base + ctl_offset(t));
	return 0;
}

irqreturn_t arch_timer_mem_handler(int irq, void *dev_id)
{
	struct arch_timer *t = static_cast<struct arch_timer *>(dev_id);
	char *base = static_cast<char *>(t->base);
	u32 ctrl = readl_relaxed(base + ctl_offset(t));
	if (!(ctrl & ARCH_TIMER_CTRL_IT_STAT))
		return IRQ_NONE;
	writel_relaxed(ctrl | ARCH_TIMER_CTRL_IT_MASK, base + ctl_offset(t));
	if (t->evt.event_handler)
		t->evt.event_handler(&t->evt);
	return IRQ_HANDLED;
}

void arch_timer_mem_evt_setup(struct arch_timer *t, u32 rate)
{
	struct clock_event_device *clk = &t->evt;
	*clk = {};
	clk->features = CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_DYNIRQ;
	clk->name = "arch_mem_timer";
	clk->rating = 400;
	clk->cpumask = cpu_possible_mask;
	clk->irq = -1;
	clk->set_state_shutdown = arch_timer_mem_shutdown;
	clk->set_state_oneshot_stopped = arch_timer_mem_shutdown;
	clk->set_next_event = arch_timer_mem_set_next_event;
	clk->min_delta_ticks = 0xf;
	clk->max_delta_ticks = static_cast<unsigned long>(CLOCKSOURCE_MASK(56));
	arch_timer_mem_shutdown(clk);
	clockevents_config(clk, rate);
}

/* The frames a device-tree node describes, each checked before any is used. */
int arch_timer_mem_of_frames(struct device_node *np, struct arch_timer_mem *mem)
{
	struct device_node *child;
	for_each_available_child_of_node(np, child) {
		u32 n;
		if (of_property_read_u32(child, "frame-number", &n)) {
			pr_err("[Firmware Bug]: Missing frame-number.\n");
			return -EINVAL;
		}
		if (n >= ARCH_TIMER_MEM_MAX_FRAMES) {
			pr_err("[Firmware Bug]: Wrong frame-number, only 0-%u are permitted.\n",
			       ARCH_TIMER_MEM_MAX_FRAMES - 1);
			return -EINVAL;
		}
		struct arch_timer_mem_frame *frame = &mem->frame[n];
		if (frame->valid) {
			pr_err("[Firmware Bug]: Duplicated frame-number.\n");
			return -EINVAL;
		}
		struct resource res;
		if (of_address_to_resource(child, 0, &res))
			return -EINVAL;
		frame->cntbase = res.start;
		frame->size = res.end - res.start + 1;
		frame->virt_irq = static_cast<int>(irq_of_parse_and_map(child, 1));
		frame->phys_irq = static_cast<int>(irq_of_parse_and_map(child, 0));
		frame->valid = true;
	}
	return 0;
}

static struct arch_timer_mem timer_mem;
static struct arch_timer mem_timer;

static int arch_timer_mem_of_init(struct device_node *np)
{
	struct resource res;
	if (of_address_to_resource(np, 0, &res))
		return -EINVAL;
	timer_mem.cntctlbase = res.start;
	timer_mem.size = res.end - res.start + 1;
	int ret = arch_timer_mem_of_frames(np, &timer_mem);
	if (ret)
		return ret;

	void *cntctlbase = ioremap(timer_mem.cntctlbase, timer_mem.size);
	if (!cntctlbase) {
		pr_err("Can't map CNTCTLBase @ %pa\n", &timer_mem.cntctlbase);
		return -ENXIO;
	}
	bool use_virtual;
	struct arch_timer_mem_frame *frame = arch_timer_mem_find_best_frame(cntctlbase, &timer_mem, &use_virtual);
	iounmap(cntctlbase);
	if (!frame) {
		pr_err("Unable to find a suitable frame in timer @ %pa\n", &timer_mem.cntctlbase);
		return -EINVAL;
	}
	int irq = use_virtual ? frame->virt_irq : frame->phys_irq;
	if (irq <= 0) {
		pr_err("Frame missing %s irq.\n", use_virtual ? "virt" : "phys");
		return -EINVAL;
	}
	void *base = ioremap(frame->cntbase, frame->size);
	if (!base) {
		pr_err("Can't map frame's registers\n");
		return -ENXIO;
	}
	u32 rate = arch_timer_get_rate();
	if (!rate)
		rate = readl_relaxed(static_cast<char *>(base) + CNTFRQ);
	// Not built: claiming the region "arch_mem_timer", and the banner and
	// counter choice for a system with only memory-mapped timers.
	mem_timer.base = base;
	mem_timer.virt = use_virtual;
	arch_timer_mem_evt_setup(&mem_timer, rate);
	mem_timer.evt.irq = irq;
	ret = request_irq(static_cast<unsigned int>(irq), arch_timer_mem_handler, IRQR_TIMER_SET, "arch_mem_timer",
			  &mem_timer);
	if (ret) {
		pr_err("Failed to request mem timer irq\n");
		iounmap(base);
		return ret;
	}
	clockevents_register_device(&mem_timer.evt);
	return 0;
}
TIMER_OF_DECLARE(armv7_arch_timer_mem, "arm,armv7-timer-mem", arch_timer_mem_of_init);
