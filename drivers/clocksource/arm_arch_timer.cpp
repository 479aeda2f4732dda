/*
 * The architected timer: the system counter is the clocksource and the
 * local clock, and each CPU's virtual (or, when the kernel runs at EL2 or
 * could host a hypervisor, physical) comparator is its clock event device.
 * Comparators are programmed with absolute compare values, so that a
 * late write never loses an event.
 */
#define pr_fmt(fmt) "arch_timer: " fmt

#include <tovek/cpuhotplug.h>
#include <asm/boot.h>
#include <asm/cputype.h>
#include <asm/hwcap.h>
#include <asm/sysreg.h>
#include <tovek/bug.h>
#include <tovek/clockchips.h>
#include <tovek/clocksource.h>
#include <tovek/clocksource/arm_arch_timer.h>
#include <tovek/clocksource/timer_probe.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/interrupt.h>
#include <tovek/irq.h>
#include <tovek/kstrtox.h>
#include <tovek/of.h>
#include <tovek/of_irq.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>

static unsigned int arch_timer_ppi[ARCH_TIMER_MAX_TIMER_PPI];
static enum arch_timer_ppi_nr arch_timer_uses_ppi = ARCH_TIMER_VIRT_PPI;
static u32 arch_timer_rate;
static unsigned int arch_timers_present;
static bool arch_timer_c3stop;
static bool arch_counter_suspend_stop;
static bool evtstrm_enable = true;
static struct cpumask evtstrm_available;
static int arch_counter_width;

DEFINE_PER_CPU(struct clock_event_device, arch_timer_evt);

/* A load after the counter read that depends on its value, so no later load passes the read. */
static __always_inline void arch_counter_enforce_ordering(u64 val)
{
	u64 tmp, dummy;
	asm volatile("eor %0, %2, %2\n"
		     "add %0, sp, %0\n"
		     "ldr %1, [%0]"
		     : "=&r"(tmp), "=r"(dummy)
		     : "r"(val)
		     : "memory");
}

static u64 arch_counter_get_cntvct(void)
{
	isb();
	u64 cnt = read_sysreg(cntvct_el0);
	arch_counter_enforce_ordering(cnt);
	return cnt;
}

static u64 arch_counter_get_cntpct(void)
{
	isb();
	u64 cnt = read_sysreg(cntpct_el0);
	arch_counter_enforce_ordering(cnt);
	return cnt;
}

extern "C" {
u64 (*arch_timer_read_counter)(void) = arch_counter_get_cntvct;

u32 arch_timer_get_rate(void)
{
	return arch_timer_rate;
}

bool arch_timer_evtstrm_available(void)
{
	return cpumask_test_cpu(static_cast<int>(raw_smp_processor_id()), &evtstrm_available);
}
}

static u64 arch_counter_read(struct clocksource *cs)
{
	return arch_timer_read_counter();
}

static struct clocksource clocksource_counter = {
	.read = arch_counter_read,
	.name = "arch_sys_counter",
	.rating = 400,
	.vdso_clock_mode = VDSO_CLOCKMODE_ARCHTIMER,
	.flags = CS_CONTINUOUS,
};

int arch_counter_get_width(u64 rate)
{
	// 40 years of counting, rounded up to a whole number of bits.
	unsigned __int128 count = static_cast<unsigned __int128>(rate) * 1261440000ULL;
	int bits = 0;
	while (bits < 64 && (static_cast<unsigned __int128>(1) << bits) < count)
		bits++;
	return bits < 56 ? 56 : bits;
}

unsigned int arch_timer_evtstrm_divider(u64 rate)
{
	u64 d = rate / 10000;
	unsigned int p = 0;
	while (p < 64 && (d >> p))
		p++;
	// Round to the nearer power of two.
	if (p > 1 && !(d & (1ULL << (p - 2))))
		p--;
	return p < 15 ? p : 15;
}

/* The virtual and physical comparators, as the slot in use names them. */
static bool uses_virt(void)
{
	return arch_timer_uses_ppi == ARCH_TIMER_VIRT_PPI;
}

static u32 timer_ctrl_read(void)
{
	return static_cast<u32>(uses_virt() ? read_sysreg(cntv_ctl_el0) : read_sysreg(cntp_ctl_el0));
}

static void timer_ctrl_write(u32 ctrl)
{
	if (uses_virt())
		write_sysreg(static_cast<u64>(ctrl), cntv_ctl_el0);
	else
		write_sysreg(static_cast<u64>(ctrl), cntp_ctl_el0);
	isb();
}

static int arch_timer_set_next_event(unsigned long evt, struct clock_event_device *clk)
{
	u32 ctrl = timer_ctrl_read();
	ctrl |= ARCH_TIMER_CTRL_ENABLE;
	ctrl &= ~ARCH_TIMER_CTRL_IT_MASK;
	if (uses_virt())
		write_sysreg(arch_counter_get_cntvct() + evt, cntv_cval_el0);
	else
		write_sysreg(arch_counter_get_cntpct() + evt, cntp_cval_el0);
	timer_ctrl_write(ctrl);
	return 0;
}

static int arch_timer_shutdown(struct clock_event_device *clk)
{
	timer_ctrl_write(timer_ctrl_read() & ~ARCH_TIMER_CTRL_ENABLE);
	return 0;
}

static irqreturn_t arch_timer_handler(int irq, void *dev_id)
{
	u32 ctrl = timer_ctrl_read();
	if (!(ctrl & ARCH_TIMER_CTRL_IT_STAT))
		return IRQ_NONE;
	timer_ctrl_write(ctrl | ARCH_TIMER_CTRL_IT_MASK);
	struct clock_event_device *evt = per_cpu_ptr(&arch_timer_evt, smp_processor_id());
	if (evt->event_handler)
		evt->event_handler(evt);
	return IRQ_HANDLED;
}

static u32 check_ppi_trigger(unsigned int irq)
{
	u32 flags = irq_get_trigger_type(irq);
	if (flags != IRQ_TYPE_LEVEL_HIGH && flags != IRQ_TYPE_LEVEL_LOW) {
		pr_warn("WARNING: Invalid trigger for IRQ%d, assuming level low\n", irq);
		pr_warn("WARNING: Please fix your firmware\n");
		flags = IRQ_TYPE_LEVEL_LOW;
	}
	return flags;
}

static bool cval_is_broken(void)
{
	u32 midr = read_cpuid_id();
	// Implementer 0x50, part 0, variant 0, revision 0.
	return midr == 0x50000000U;
}

static void arch_counter_set_user_access(void)
{
	u64 cntkctl = read_sysreg(cntkctl_el1);
	cntkctl &= ~static_cast<u64>(ARCH_TIMER_USR_PT_ACCESS_EN | ARCH_TIMER_USR_VT_ACCESS_EN |
				     ARCH_TIMER_USR_PCT_ACCESS_EN | ARCH_TIMER_USR_VCT_ACCESS_EN |
				     ARCH_TIMER_VIRT_EVT_EN);
	// The counter errata workarounds, which may keep this trapped, are not built.
	cntkctl |= ARCH_TIMER_USR_VCT_ACCESS_EN;
	write_sysreg(cntkctl, cntkctl_el1);
	isb();
}

static void arch_timer_evtstrm_enable(unsigned int divider)
{
	u64 cntkctl = read_sysreg(cntkctl_el1);
	cntkctl &= ~static_cast<u64>(ARCH_TIMER_EVT_TRIGGER_MASK);
	cntkctl |= (static_cast<u64>(divider) << ARCH_TIMER_EVT_TRIGGER_SHIFT) | ARCH_TIMER_VIRT_EVT_EN;
	write_sysreg(cntkctl, cntkctl_el1);
	isb();
	cpu_set_feature(KERNEL_HWCAP_EVTSTRM);
	cpumask_set_cpu(static_cast<int>(smp_processor_id()), &evtstrm_available);
}

static int arch_timer_starting_cpu(unsigned int cpu)
{
	struct clock_event_device *clk = per_cpu_ptr(&arch_timer_evt, cpu);
	*clk = {};
	clk->features = CLOCK_EVT_CAP_ONESHOT;
	if (arch_timer_c3stop)
		clk->features |= CLOCK_EVT_CAP_IDLE_STOPS;
	clk->name = "arch_sys_timer";
	clk->rating = 450;
	clk->cpumask = cpumask_of(cpu);
	clk->irq = static_cast<int>(arch_timer_ppi[arch_timer_uses_ppi]);
	clk->set_state_shutdown = arch_timer_shutdown;
	clk->set_state_oneshot_stopped = arch_timer_shutdown;
	clk->set_next_event = arch_timer_set_next_event;

	u64 max_delta = CLOCKSOURCE_MASK(arch_counter_width);
	if (cval_is_broken()) {
		static bool warned;
		if (!warned)
			pr_warn("Broken CNTx_CVAL_EL1, using 31 bit TVAL instead.\n");
		warned = true;
		max_delta = 0x7fffffffULL;
	}
	arch_timer_shutdown(clk);
	clockevents_config_and_register(clk, arch_timer_rate, 0xf, static_cast<unsigned long>(max_delta));

	enable_percpu_irq(arch_timer_ppi[arch_timer_uses_ppi], check_ppi_trigger(arch_timer_ppi[arch_timer_uses_ppi]));
	arch_counter_set_user_access();
	if (evtstrm_enable)
		arch_timer_evtstrm_enable(arch_timer_evtstrm_divider(arch_timer_rate));
	return 0;
}

static int arch_timer_dying_cpu(unsigned int cpu)
{
	struct clock_event_device *clk = per_cpu_ptr(&arch_timer_evt, cpu);
	cpumask_clear_cpu(static_cast<int>(cpu), &evtstrm_available);
	disable_percpu_irq(arch_timer_ppi[arch_timer_uses_ppi]);
	arch_timer_shutdown(clk);
	return 0;
}

static bool kernel_at_el2(void)
{
	return (read_sysreg(CurrentEL) & 0xc) == CurrentEL_EL2;
}

static enum arch_timer_ppi_nr arch_timer_select_ppi(void)
{
	if (kernel_at_el2())
		return ARCH_TIMER_HYP_PPI;
	if (is_hyp_mode_available() || !arch_timer_ppi[ARCH_TIMER_VIRT_PPI])
		return ARCH_TIMER_PHYS_NONSECURE_PPI;
	return ARCH_TIMER_VIRT_PPI;
}

DEFINE_PER_CPU(int, arch_timer_cookie);

static int arch_timer_register(void)
{
	unsigned int ppi = arch_timer_ppi[arch_timer_uses_ppi];
	int err = request_percpu_irq(ppi, arch_timer_handler, "arch_timer", &arch_timer_cookie);
	if (err) {
		pr_err("can't register interrupt %d (%d)\n", ppi, err);
		return err;
	}
	// PENDING(pm): the CPU power-management notifier (idle states that lose the timer).
	// The boot CPU starts here, every other CPU as it comes up.
	arch_timer_starting_cpu(smp_processor_id());
	cpuhp_setup_state_nocalls(CPUHP_AP_ARM_ARCH_TIMER_STARTING,
				  "clockevents/arm/arch_timer:starting", arch_timer_starting_cpu,
				  arch_timer_dying_cpu);
	return 0;
}

static void arch_timer_banner(void)
{
	pr_info("%s%s%s timer(s) running at %lu.%02luMHz (%s%s%s).\n",
		(arch_timers_present & ARCH_TIMER_TYPE_CP15) ? "cp15" : "",
		(arch_timers_present & ARCH_TIMER_TYPE_CP15) && (arch_timers_present & ARCH_TIMER_TYPE_MEM) ? " and " : "",
		(arch_timers_present & ARCH_TIMER_TYPE_MEM) ? "mmio" : "",
		static_cast<unsigned long>(arch_timer_rate) / 1000000,
		(static_cast<unsigned long>(arch_timer_rate) / 10000) % 100,
		(arch_timers_present & ARCH_TIMER_TYPE_CP15) ? (uses_virt() ? "virt" : "phys") : "",
		"", "");
}

static int arch_timer_common_init(void)
{
	arch_timer_banner();
	if (!is_hyp_mode_available() || uses_virt())
		arch_timer_read_counter = arch_counter_get_cntvct;
	else
		arch_timer_read_counter = arch_counter_get_cntpct;
	clocksource_counter.vdso_clock_mode = VDSO_CLOCKMODE_ARCHTIMER;
	clocksource_counter.mask = CLOCKSOURCE_MASK(arch_counter_width);
	if (!arch_counter_suspend_stop)
		clocksource_counter.flags |= CS_RUNS_IN_SUSPEND;
	clocksource_register_hz(&clocksource_counter, arch_timer_rate);
	// PENDING(kvm): the hypervisor's cyclecounter and timecounter, with virtualisation.
	sched_clock_register(arch_timer_read_counter, arch_counter_width, arch_timer_rate);
	return 0;
}

static int arch_timer_of_init(struct device_node *np)
{
	if (arch_timers_present & ARCH_TIMER_TYPE_CP15) {
		pr_warn("multiple nodes in dt, skipping\n");
		return 0;
	}
	arch_timers_present |= ARCH_TIMER_TYPE_CP15;
	for (int i = ARCH_TIMER_PHYS_SECURE_PPI; i < ARCH_TIMER_MAX_TIMER_PPI; i++)
		arch_timer_ppi[i] = irq_of_parse_and_map(np, i);

	u32 rate;
	if (!arch_timer_rate) {
		if (of_property_read_u32(np, "clock-frequency", &rate) == 0)
			arch_timer_rate = rate;
		else
			arch_timer_rate = static_cast<u32>(read_sysreg(cntfrq_el0));
	}
	if (!arch_timer_rate)
		pr_warn("frequency not available\n");
	arch_counter_width = arch_counter_get_width(arch_timer_rate);
	arch_timer_c3stop = !of_property_read_bool(np, "always-on");
	// The device-tree errata workarounds are not built.
	arch_timer_uses_ppi = arch_timer_select_ppi();
	if (!arch_timer_ppi[arch_timer_uses_ppi]) {
		pr_err("No interrupt available, giving up\n");
		return -EINVAL;
	}
	arch_counter_suspend_stop = of_property_read_bool(np, "arm,no-tick-in-suspend");
	int ret = arch_timer_register();
	if (ret)
		return ret;
	// The common set-up runs now even when a memory-mapped timer node is
	// still to be probed: waiting for it is not built.
	return arch_timer_common_init();
}
TIMER_OF_DECLARE(armv7_arch_timer, "arm,armv7-timer", arch_timer_of_init);
TIMER_OF_DECLARE(armv8_arch_timer, "arm,armv8-timer", arch_timer_of_init);

/* Early option: the event stream, on by default. */
static int early_evtstrm_cfg(char *buf)
{
	return kstrtobool(buf, &evtstrm_enable);
}
early_param("clocksource.arm_arch_timer.evtstrm", early_evtstrm_cfg);
