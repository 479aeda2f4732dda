/*
 * The rate-limit decision. Safe from any context, hard interrupts
 * included: the state is only ever try-locked with interrupts masked, so
 * a caller never spins and never deadlocks against an interrupt on its
 * own CPU.
 */
#include <tovek/jiffies.h>
#include <tovek/printk.h>
#include <tovek/ratelimit.h>
#include <tovek/spinlock.h>
#include <asm/irqflags.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	int ret;

	if (!interval)
		return 1;

	// A caller that finds the state busy is too busy to print.
	unsigned long flags = arch_local_irq_save();
	if (!raw_spin_trylock(&rs->lock)) {
		arch_local_irq_restore(flags);
		return 0;
	}

	unsigned long now = jiffies;
	if (!rs->begin)
		rs->begin = now;

	if (time_after(now, rs->begin + interval)) {
		if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
			// The caller may hold scheduler locks: leave output to later.
			printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}

	if (burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}

	raw_spin_unlock(&rs->lock);
	arch_local_irq_restore(flags);
	return ret;
}
