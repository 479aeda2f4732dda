/*
 * High-resolution timers: per-CPU queues per clock, the programming of
 * the earliest expiry, the interrupt and tick paths that run expired
 * timers, and the reaction to a clock that was set.
 *
 * All eight bases of a CPU share one lock. A callback runs without it;
 * base->running and the base's sequence count let hrtimer_active and
 * cancellation see a running callback without racing it.
 */
#define pr_fmt(fmt) "hrtimer: " fmt

#include <asm/processor.h>
#include <tovek/cpu.h>
#include <tovek/bottom_half.h>
#include <tovek/bug.h>
#include <tovek/clockchips.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/hrtimer.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/kstrtox.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/smp.h>
#include <tovek/softirq.h>
#include <tovek/string.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>
#include <tovek/workqueue.h>

#include "time_internal.h"

DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

unsigned int hrtimer_resolution = TICK_NSEC;

/* Programming goes to the tick device of the CPU; tests point this elsewhere. */
int (*hrtimer_program_event)(ktime_t expires, int force) = tick_program_event;

namespace {

bool hrtimer_hres_enabled = true;

/*
 * A timer being moved between CPUs points at this base, so that
 * lock_hrtimer_base waits until the move is done.
 */
struct hrtimer_cpu_base migration_cpu_base;
#define migration_base (migration_cpu_base.clock_base[0])

constexpr ktime_t max_hang_delay = 100 * NSEC_PER_MSEC;

ktime_t get_mono(void)
{
	return ktime_get();
}

ktime_t get_real(void)
{
	return ktime_get_real();
}

ktime_t get_boot(void)
{
	return ktime_get_boottime();
}

ktime_t get_tai(void)
{
	return ktime_get_clocktai();
}

struct base_kind {
	clockid_t clockid;
	ktime_t (*get_time)(void);
};
constexpr base_kind base_kinds[HRTIMER_MAX_CLOCK_BASES] = {
	{ CLOCK_MONOTONIC, get_mono }, { CLOCK_REALTIME, get_real },
	{ CLOCK_BOOTTIME, get_boot },  { CLOCK_TAI, get_tai },
	{ CLOCK_MONOTONIC, get_mono }, { CLOCK_REALTIME, get_real },
	{ CLOCK_BOOTTIME, get_boot },  { CLOCK_TAI, get_tai },
};

/* Clock id to hard base number; -1 for ids that have no base. */
constexpr int clock_to_base(clockid_t id)
{
	switch (id) {
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_MONOTONIC:
		return HRTIMER_BASE_MONOTONIC;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		return -1;
	}
}

struct hrtimer_cpu_base *this_cpu_base(void)
{
	return this_cpu_ptr(&hrtimer_bases);
}

bool hres_active(const struct hrtimer_cpu_base *cpu_base)
{
	return cpu_base->hres_active;
}

/* Lets hrtimer_active see running and state change together. */
void base_seq_barrier(struct hrtimer_clock_base *base)
{
	WRITE_ONCE(base->seq.sequence, base->seq.sequence + 1);
	smp_wmb();
	WRITE_ONCE(base->seq.sequence, base->seq.sequence + 1);
}

/* Returns the timer's base with its lock taken: the base is timer->base on return. */
struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
	__acquires(timer->base->cpu_base->lock)
	__no_lock_check("the base is read again until it holds still under its lock, which is then timer->base's")
{
	for (;;) {
		struct hrtimer_clock_base *base = READ_ONCE(timer->base);

		if (base != &migration_base) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (base == timer->base)
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
	__releases(timer->base->cpu_base->lock)
{
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

void hrtimer_add_expires(struct hrtimer *timer, ktime_t time)
{
	timer->node.expires = ktime_add_safe(timer->node.expires, time);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, time);
}

ktime_t __hrtimer_next_event_base(struct hrtimer_cpu_base *cpu_base, const struct hrtimer *exclude,
				  unsigned int active, ktime_t expires_next) __must_hold(cpu_base->lock)
{
	while (active) {
		unsigned int idx = static_cast<unsigned int>(__builtin_ctz(active));
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];

		active &= ~(1U << idx);
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		if (!next)
			continue;
		struct hrtimer *timer = container_of(next, struct hrtimer, node);
		if (timer == exclude) {
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, struct hrtimer, node);
		}
		ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
		if (expires < expires_next) {
			expires_next = expires;
			if (exclude)
				continue;
			if (timer->is_soft)
				cpu_base->softirq_next_timer = timer;
			else
				cpu_base->next_timer = timer;
		}
	}
	// A clock set backwards can put an expiry before zero.
	return expires_next < 0 ? 0 : expires_next;
}

ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base, unsigned int active_mask)
	__must_hold(cpu_base->lock)
{
	struct hrtimer *next_timer = nullptr;
	ktime_t expires_next = KTIME_MAX;

	if (!cpu_base->softirq_activated && (active_mask & HRTIMER_ACTIVE_SOFT)) {
		unsigned int active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;

		cpu_base->softirq_next_timer = nullptr;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, KTIME_MAX);
		next_timer = cpu_base->softirq_next_timer;
	}
	if (active_mask & HRTIMER_ACTIVE_HARD) {
		unsigned int active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;

		cpu_base->next_timer = next_timer;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, expires_next);
	}
	return expires_next;
}

ktime_t hrtimer_update_next_event(struct hrtimer_cpu_base *cpu_base) __must_hold(cpu_base->lock)
{
	ktime_t soft = KTIME_MAX;

	if (!cpu_base->softirq_activated) {
		soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
		cpu_base->softirq_expires_next = soft;
	}
	ktime_t expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_HARD);
	if (expires_next > soft) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		expires_next = soft;
	}
	return expires_next;
}

/* Refreshes the clock offsets from the timekeeper and returns monotonic now. */
ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base) __must_hold(base->lock)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
	ktime_t now = ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot,
						   offs_tai);

	base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

void __hrtimer_reprogram(struct hrtimer_cpu_base *cpu_base, ktime_t expires_next) __must_hold(cpu_base->lock)
{
	cpu_base->expires_next = expires_next;
	// While a hang is detected the delay the interrupt programmed stands.
	if (!hres_active(cpu_base) || cpu_base->hang_detected)
		return;
	hrtimer_program_event(expires_next, 1);
}

void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, bool skip_equal) __must_hold(cpu_base->lock)
{
	ktime_t expires_next = hrtimer_update_next_event(cpu_base);

	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	__hrtimer_reprogram(cpu_base, expires_next);
}

void hrtimer_reprogram(struct hrtimer *timer, bool reprogram) __must_hold(timer->base->cpu_base->lock)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	struct hrtimer_clock_base *base = timer->base;
	struct hrtimer_cpu_base *timer_cpu_base = base->cpu_base;
	raw_spin_assert_held(&timer_cpu_base->lock); // the timer's base's, by a short name
	ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	if (expires < 0)
		expires = 0;

	if (timer->is_soft) {
		if (timer_cpu_base->softirq_activated)
			return;
		if (!ktime_before(expires, timer_cpu_base->softirq_expires_next))
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (!ktime_before(expires, timer_cpu_base->expires_next) || !reprogram)
			return;
	}

	// A remote CPU picks the timer up at its next event; never program its device from here.
	if (timer_cpu_base != cpu_base)
		return;
	raw_spin_assert_held(&cpu_base->lock); // the timer's base is this CPU's
	if (expires >= cpu_base->expires_next)
		return;
	// The interrupt reprograms when it finishes.
	if (cpu_base->in_hrtirq)
		return;
	cpu_base->next_timer = timer;
	__hrtimer_reprogram(cpu_base, expires);
}

bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base) __must_hold(base->cpu_base->lock)
{
	base->cpu_base->active_bases |= 1U << base->index;
	WRITE_ONCE(timer->state, HRTIMER_QUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate,
		      bool reprogram) __must_hold(base->cpu_base->lock)
{
	u8 state = timer->state;

	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_QUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		base->cpu_base->active_bases &= ~(1U << base->index);
	if (reprogram && timer == base->cpu_base->next_timer)
		hrtimer_force_reprogram(base->cpu_base, true);
}

bool remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart,
		    bool keep_local) __must_hold(base->cpu_base->lock)
{
	u8 state = timer->state;

	if (!(state & HRTIMER_QUEUED))
		return false;
	bool reprogram = base->cpu_base == this_cpu_base() && !keep_local;
	if (!restart)
		state = HRTIMER_STATE_INACTIVE;
	__remove_hrtimer(timer, base, state, reprogram);
	return true;
}

/*
 * Moves the timer to the calling CPU's base, unless its callback runs now.
 * Timer migration (the timer wheel's migration switch and the tickless
 * target CPU) is not built, so the target is always the calling CPU.
 */
struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer,
					       struct hrtimer_clock_base *base)
	__must_hold(timer->base->cpu_base->lock)
	__no_lock_check("moves the timer with its lock: timer->base's lock is held before and after, another one when it moved")
{
	struct hrtimer_clock_base *new_base = &this_cpu_base()->clock_base[base->index];

	if (base == new_base || hrtimer_callback_running(timer))
		return base;
	WRITE_ONCE(timer->base, &migration_base);
	raw_spin_unlock(&base->cpu_base->lock);
	raw_spin_lock(&new_base->cpu_base->lock);
	WRITE_ONCE(timer->base, new_base);
	return new_base;
}

/* base is the timer's on entry; the timer may move to this CPU's base. */
bool __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			      enum hrtimer_mode mode, struct hrtimer_clock_base *base)
	__must_hold(timer->base->cpu_base->lock)
{
	struct hrtimer_cpu_base *this_base = this_cpu_base();
	raw_spin_assert_held(&base->cpu_base->lock); // base is timer->base
	// Re-arming the local first timer programs once, after the enqueue.
	bool force_local = false;
	if (base->cpu_base == this_base) {
		raw_spin_assert_held(&this_base->lock);
		force_local = this_base->next_timer == timer;
	}

	remove_hrtimer(timer, base, true, force_local);
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	struct hrtimer_clock_base *new_base = force_local ? base : switch_hrtimer_base(timer, base);
	raw_spin_assert_held(&new_base->cpu_base->lock); // timer->base now
	bool first = enqueue_hrtimer(timer, new_base);
	if (!force_local)
		return first;
	hrtimer_force_reprogram(new_base->cpu_base, false);
	return false;
}

/* Drops cpu_base's lock around the callback, and takes it again; base is one of its bases. */
void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base,
		   struct hrtimer *timer, unsigned long *flags) __must_hold(cpu_base->lock)
{
	raw_spin_assert_held(&base->cpu_base->lock);
	base->running = timer;
	base_seq_barrier(base);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
	enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

	raw_spin_unlock_irqrestore(&cpu_base->lock, *flags);
	enum hrtimer_restart restart = fn(timer);
	raw_spin_lock_irq(&cpu_base->lock);

	// The callback may have re-armed the timer itself: queue it once.
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_QUEUED))
		enqueue_hrtimer(timer, base);
	base_seq_barrier(base);
	WARN_ON_ONCE(base->running != timer);
	base->running = nullptr;
}

void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long *flags,
			  unsigned int active_mask) __must_hold(cpu_base->lock)
{
	unsigned int active = cpu_base->active_bases & active_mask;

	while (active) {
		unsigned int idx = static_cast<unsigned int>(__builtin_ctz(active));
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		ktime_t basenow = ktime_add(now, base->offset);
		struct timerqueue_node *node;

		active &= ~(1U << idx);
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);

			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(cpu_base, base, timer, flags);
		}
	}
}

void raise_soft_if_due(struct hrtimer_cpu_base *cpu_base, ktime_t now) __must_hold(cpu_base->lock)
{
	if (!ktime_before(now, cpu_base->softirq_expires_next)) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
}

void hrtimer_update_softirq_timer(struct hrtimer_cpu_base *cpu_base, bool reprogram)
	__must_hold(cpu_base->lock)
{
	ktime_t expires = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);

	if (expires == KTIME_MAX)
		return;
	struct hrtimer *next = cpu_base->softirq_next_timer;
	raw_spin_assert_held(&next->base->cpu_base->lock); // queued on this CPU base
	hrtimer_reprogram(next, reprogram);
}

void retrigger_next_event(void)
{
	struct hrtimer_cpu_base *base = this_cpu_base();

	if (!hres_active(base) && !tick_nohz_active)
		return;
	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	if (hres_active(base))
		hrtimer_force_reprogram(base, false);
	else
		hrtimer_update_next_event(base);
	raw_spin_unlock(&base->lock);
}

bool update_needs_ipi(struct hrtimer_cpu_base *cpu_base, unsigned int active) __must_hold(cpu_base->lock)
{
	unsigned int seq = cpu_base->clock_was_set_seq;

	hrtimer_update_base(cpu_base);
	if (seq == cpu_base->clock_was_set_seq || cpu_base->in_hrtirq)
		return false;

	active &= cpu_base->active_bases;
	while (active) {
		unsigned int idx = static_cast<unsigned int>(__builtin_ctz(active));
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];

		active &= ~(1U << idx);
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		ktime_t expires = ktime_sub(next->expires, base->offset);
		if (expires < cpu_base->expires_next)
			return true;
		// Boot time and TAI timers also decide the soft interrupt's next event.
		if (base->clockid < HRTIMER_BASE_MONOTONIC_SOFT || cpu_base->softirq_activated)
			continue;
		if (expires < cpu_base->softirq_expires_next)
			return true;
	}
	return false;
}

void hrtimer_run_softirq(struct softirq_action *)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_update_base(cpu_base);
	__hrtimer_run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_SOFT);
	cpu_base->softirq_activated = 0;
	hrtimer_update_softirq_timer(cpu_base, true);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_base();

	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	base->hres_active = 1;
	hrtimer_resolution = 1;
	tick_setup_sched_timer();
	retrigger_next_event();
}

int setup_hrtimer_hres(char *str)
{
	return kstrtobool(str, &hrtimer_hres_enabled) == 0;
}
__setup("highres=", setup_hrtimer_hres);

void migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
	__must_hold(old_base->cpu_base->lock, new_base->cpu_base->lock)
{
	struct timerqueue_node *node;

	while ((node = timerqueue_getnext(&old_base->active))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);

		// Nothing runs on a dead CPU, so no callback can be in flight.
		__remove_hrtimer(timer, old_base, HRTIMER_QUEUED, false);
		timer->base = new_base;
		enqueue_hrtimer(timer, new_base);
	}
}

/* Marks the sleep as over (the sleeper sees task cleared) and wakes the sleeper. */
enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	WRITE_ONCE(t->task, nullptr);
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	bool soft = mode & HRTIMER_MODE_SOFT;

	memset(timer, 0, sizeof(*timer));
	// A relative real-time timer measures a duration: the monotonic clock does that.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	int idx = clock_to_base(clock_id);
	if (idx < 0) {
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		idx = HRTIMER_BASE_MONOTONIC;
	}
	if (soft)
		idx += HRTIMER_MAX_CLOCK_BASES / 2;
	timer->is_soft = soft;
	timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
	timer->base = &this_cpu_base()->clock_base[idx];
	timerqueue_init(&timer->node);
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			    enum hrtimer_mode mode)
{
	unsigned long flags;

	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) != !timer->is_soft);
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	if (__hrtimer_start_range_ns(timer, tim, delta_ns, mode, base))
		hrtimer_reprogram(timer, true);
	unlock_hrtimer_base(timer, &flags);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	unsigned long flags;
	int ret = -1;

	// Nothing to do, and nothing to lock, for a timer that is neither queued nor running.
	if (!hrtimer_active(timer))
		return 0;
	lock_hrtimer_base(timer, &flags);
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, timer->base, false, false);
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);

		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));
	u64 orun = 1;

	if (delta < 0)
		return 0;
	// Forwarding a queued timer would reorder the queue under it.
	if (WARN_ON(timer->state & HRTIMER_QUEUED))
		return 0;
	if (interval < static_cast<ktime_t>(hrtimer_resolution))
		interval = hrtimer_resolution;

	if (delta >= interval) {
		orun = static_cast<u64>(delta / interval);
		ktime_t incr = interval * static_cast<s64>(orun);
		timer->node.expires += incr;
		timer->_softexpires += incr;
		if (hrtimer_get_expires(timer) > now)
			return orun;
		orun++;
	}
	hrtimer_add_expires(timer, interval);
	return orun;
}

bool hrtimer_active(const struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned int seq;

	do {
		base = READ_ONCE(timer->base);
		seq = read_seqcount_begin(&base->seq);
		if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || base->running == timer)
			return true;
	} while (read_seqcount_retry(&base->seq, seq) || base != READ_ONCE(timer->base));
	return false;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	unsigned long flags;

	lock_hrtimer_base(timer, &flags);
	ktime_t rem = ktime_sub(hrtimer_get_expires(timer), timer->base->get_time());
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

u64 hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	u64 expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (!hres_active(cpu_base))
		expires = static_cast<u64>(__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL));
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

u64 hrtimer_next_event_without(const struct hrtimer *exclude)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	ktime_t expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (hres_active(cpu_base)) {
		if (!cpu_base->softirq_activated)
			expires = __hrtimer_next_event_base(cpu_base, exclude,
							    cpu_base->active_bases & HRTIMER_ACTIVE_SOFT,
							    KTIME_MAX);
		expires = __hrtimer_next_event_base(cpu_base, exclude,
						    cpu_base->active_bases & HRTIMER_ACTIVE_HARD,
						    expires);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return static_cast<u64>(expires);
}

void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	unsigned long flags;
	int passes = 3;

	if (WARN_ON_ONCE(!hres_active(cpu_base)))
		return;
	cpu_base->nr_events++;
	// Nothing is programmed until this interrupt chooses the next event.
	if (dev)
		dev->next_event = KTIME_MAX;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t entry_time = hrtimer_update_base(cpu_base);
	ktime_t now = entry_time;
	for (;;) {
		cpu_base->in_hrtirq = 1;
		// No enqueue on another CPU can reprogram this one meanwhile.
		cpu_base->expires_next = KTIME_MAX;
		raise_soft_if_due(cpu_base, now);
		__hrtimer_run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);

		ktime_t expires_next = hrtimer_update_next_event(cpu_base);
		cpu_base->expires_next = expires_next;
		cpu_base->in_hrtirq = 0;
		raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

		if (!hrtimer_program_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			return;
		}

		// The next event already passed: run the queues again.
		raw_spin_lock_irqsave(&cpu_base->lock, flags);
		now = hrtimer_update_base(cpu_base);
		cpu_base->nr_retries++;
		if (--passes <= 0)
			break;
	}

	// Give up for now; delay the next event by the time spent, at most 100 ms.
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	ktime_t delta = ktime_sub(now, entry_time);
	if (static_cast<unsigned int>(delta) > cpu_base->max_hang_time)
		cpu_base->max_hang_time = static_cast<unsigned int>(delta);
	ktime_t expires_next = ktime_add(now, delta > max_hang_delay ? max_hang_delay : delta);
	hrtimer_program_event(expires_next, 1);

	static bool reported;
	if (!reported) {
		reported = true;
		pr_warn("interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
	}
}

void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	unsigned long flags;

	if (hres_active(cpu_base))
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_update_base(cpu_base);
	raise_soft_if_due(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

static void retrigger_next_event_call(void *)
{
	retrigger_next_event();
}

void clock_was_set(unsigned int bases)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();

	if (hres_active(cpu_base) || tick_nohz_active) {
		cpumask_var_t mask;
		if (!zalloc_cpumask_var(&mask, GFP_KERNEL)) {
			on_each_cpu(retrigger_next_event_call, nullptr, 1);
		} else {
			// A CPU that comes up later programs its device afresh.
			cpus_read_lock();
			int cpu;
			for_each_online_cpu(cpu) {
				struct hrtimer_cpu_base *base = &per_cpu(hrtimer_bases, cpu);
				unsigned long flags;
				raw_spin_lock_irqsave(&base->lock, flags);
				if (update_needs_ipi(base, bases))
					cpumask_set_cpu(cpu, mask);
				raw_spin_unlock_irqrestore(&base->lock, flags);
			}
			on_each_cpu_mask(mask, retrigger_next_event_call, nullptr, true);
			cpus_read_unlock();
			free_cpumask_var(mask);
		}
	}
	// PENDING(vfs): timerfd_clock_was_set, with timer files.
}

static void clock_was_set_work(struct work_struct *)
{
	clock_was_set(CLOCK_SET_WALL);
}

static DECLARE_WORK(hrtimer_work, clock_was_set_work);

/* From the tick: the calls to other CPUs wait, so they run from a worker. */
void clock_was_set_delayed(void)
{
	if (system_wq)
		schedule_work(&hrtimer_work);
	else
		clock_was_set(CLOCK_SET_WALL); // only the boot CPU runs yet
}

void hrtimers_resume_local(void)
{
	unsigned long flags;

	local_irq_save(flags);
	retrigger_next_event();
	local_irq_restore(flags);
}

int hrtimers_prepare_cpu(unsigned int cpu)
	__no_lock_check("the CPU is not up: nothing queues on its bases before they are set up")
{
	struct hrtimer_cpu_base *cpu_base = per_cpu_ptr(&hrtimer_bases, cpu);

	raw_spin_lock_init(&cpu_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];

		base->cpu_base = cpu_base;
		base->index = i;
		base->clockid = base_kinds[i].clockid;
		base->get_time = base_kinds[i].get_time;
		seqcount_init(&base->seq);
		timerqueue_init_head(&base->active);
	}
	cpu_base->cpu = cpu;
	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	return 0;
}

int hrtimers_dead_cpu(unsigned int scpu)
{
	tick_cancel_sched_timer(static_cast<int>(scpu));
	local_bh_disable();
	local_irq_disable();
	struct hrtimer_cpu_base *new_base = this_cpu_base();
	struct hrtimer_cpu_base *old_base = per_cpu_ptr(&hrtimer_bases, scpu);

	raw_spin_lock(&new_base->lock);
	raw_spin_lock(&old_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		// Each clock base's lock is its CPU base's.
		raw_spin_assert_held(&old_base->clock_base[i].cpu_base->lock);
		raw_spin_assert_held(&new_base->clock_base[i].cpu_base->lock);
		migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
	}
	hrtimer_update_softirq_timer(new_base, false);
	raw_spin_unlock(&old_base->lock);
	raw_spin_unlock(&new_base->lock);
	// A migrated timer may be due before the event this CPU has
	// programmed: run what is due now and program the next one.
	if (hres_active(new_base))
		hrtimer_interrupt(tick_get_device(static_cast<int>(smp_processor_id()))->evtdev);
	local_irq_enable();
	local_bh_enable();
	return 0;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = current;
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(&sl->timer, hrtimer_get_softexpires(&sl->timer),
			       static_cast<u64>(hrtimer_get_expires(&sl->timer) -
						hrtimer_get_softexpires(&sl->timer)),
			       mode);
}

long hrtimer_nanosleep(ktime_t rqtp, enum hrtimer_mode mode, clockid_t clockid)
{
	// PENDING(signal): nanosleep's interruptible sleep and its restart
	// block. Refused rather than returning as if the time had passed.
	return -ENOSYS;
}

/*
 * Sleeps in the state the caller set until the time-out or a wake-up:
 * 0 when the time-out passed, -EINTR when woken before it (always, when
 * there is no time-out).
 */
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode,
				   clockid_t clock_id)
{
	if (!expires) {
		schedule();
		return -EINTR;
	}
	// A zero time-out is a poll: no sleep at all.
	if (*expires == 0) {
		__set_current_state(TSTATE_RUNNING);
		return 0;
	}

	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);
	if (likely(READ_ONCE(t.task)))
		schedule();
	hrtimer_cancel(&t.timer);
	__set_current_state(TSTATE_RUNNING);
	return READ_ONCE(t.task) ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

void hrtimers_init(void)
{
	hrtimers_prepare_cpu(smp_processor_id());
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

} // extern "C"
