/*
 * The timer wheel. A timer is hashed into one bucket by how far ahead it
 * lies; arming and deleting are constant time and timers never cascade
 * between levels: a bucket of a coarse level simply expires at its own
 * (rounded-up) time. The tick raises TIMER_SOFTIRQ only when a base's
 * earliest bucket is due, and the softirq collects and runs the buckets.
 */
#include <asm/bitops.h>
#include <tovek/rcutree.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/find.h>
#include <tovek/hardirq.h>
#include <tovek/hrtimer.h>
#include <tovek/irq_work.h>
#include <tovek/kernel_stat.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/sched/cputime.h>
#include <tovek/sched/nohz.h>
#include <tovek/softirq.h>
#include <tovek/spinlock.h>
#include <tovek/tick.h>
#include <tovek/timer.h>

#include "time_internal.h"

DEFINE_PER_CPU(struct timer_cpu_bases, timer_bases);

struct timer_wheel_test *timer_wheel_test;

/* A test's own wheel is seen only by the test's task, outside interrupts. */
static struct timer_wheel_test *test_wheel(void)
{
	struct timer_wheel_test *t = READ_ONCE(timer_wheel_test);
	if (t && !in_interrupt() && t->task == current)
		return t;
	return nullptr;
}

static unsigned long wheel_now(void)
{
	struct timer_wheel_test *t = test_wheel();
	return t ? READ_ONCE(t->now) : jiffies;
}

static struct timer_base *cpu_bases(unsigned int cpu)
{
	struct timer_wheel_test *t = test_wheel();
	return t ? t->bases : per_cpu_ptr(&timer_bases, cpu)->base;
}

static struct timer_base *base_for_flags(u32 tflags)
{
	unsigned int index = (tflags & TIMER_DEFER) ? BASE_DEF : BASE_STD;
	return &cpu_bases(tflags & TIMER_HOME_CPU)[index];
}

static struct timer_base *this_cpu_base_for(u32 tflags)
{
	unsigned int index = (tflags & TIMER_DEFER) ? BASE_DEF : BASE_STD;
	return &cpu_bases(smp_processor_id())[index];
}

static unsigned int timer_get_idx(const struct timer_list *timer)
{
	return (timer->flags & TIMER_SLOT_MASK) >> TIMER_SLOT_SHIFT;
}

static void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_SLOT_MASK) | (idx << TIMER_SLOT_SHIFT);
}

extern "C" unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
	long delta = static_cast<long>(expires - clk);
	unsigned int lvl;

	if (delta < 0) {
		*bucket_expiry = clk;
		return clk & WHEEL_LEVEL_MASK;
	}
	if (static_cast<unsigned long>(delta) >= WHEEL_CUTOFF) {
		expires = clk + WHEEL_CLAMP;
		lvl = WHEEL_LEVELS - 1;
	} else {
		lvl = 0;
		while (lvl < WHEEL_LEVELS - 1 && static_cast<unsigned long>(delta) >= WHEEL_LEVEL_START(lvl + 1))
			lvl++;
	}
	unsigned int shift = lvl * WHEEL_LEVEL_SHIFT;
	// One bucket up, so that the bucket never expires before the timer.
	unsigned long slot = (expires >> shift) + 1;
	*bucket_expiry = slot << shift;
	return lvl * WHEEL_LEVEL_SIZE + (slot & WHEEL_LEVEL_MASK);
}

static void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx,
			  unsigned long bucket_expiry) __must_hold(base->lock)
{
	hlist_add_head(&timer->entry, &base->vectors[idx]);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);
	if (time_before(bucket_expiry, base->next_expiry)) {
		base->next_expiry = bucket_expiry;
		// The base's CPU may sleep past the new expiry. A deferrable
		// timer may wait for the next tick, unless that CPU has none.
		if (timer->flags & TIMER_DEFER) {
			if (tick_nohz_full_cpu(static_cast<int>(base->cpu)))
				wake_up_nohz_cpu(static_cast<int>(base->cpu));
		} else if (base->is_idle) {
			wake_up_nohz_cpu(static_cast<int>(base->cpu));
		}
	}
}

static void internal_add_timer(struct timer_base *base, struct timer_list *timer) __must_hold(base->lock)
{
	unsigned long bucket_expiry;
	unsigned int idx = calc_wheel_index(timer->expires, base->clk, &bucket_expiry);
	enqueue_timer(base, timer, idx, bucket_expiry);
}

static int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
	__must_hold(base->lock)
{
	if (!timer_pending(timer))
		return 0;
	unsigned int idx = timer_get_idx(timer);
	struct hlist_node *e = &timer->entry;
	if (e->pprev == &base->vectors[idx].first && !e->next)
		__clear_bit(idx, base->pending_map);
	__hlist_del(e);
	e->next = reinterpret_cast<struct hlist_node *>(0xdead000000000200UL);
	if (clear_pending)
		e->pprev = nullptr;
	return 1;
}

static void forward_timer_base(struct timer_base *base) __must_hold(base->lock)
{
	unsigned long now = wheel_now();
	if (static_cast<long>(now - base->clk) < 1)
		return;
	if (time_after(base->next_expiry, now)) {
		base->clk = now;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

/*
 * Locks the base the timer is on and returns it; TIMER_IN_TRANSIT means it
 * is between two. Callers assert the returned base's lock, which no
 * annotation here can name.
 */
static struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
	__no_lock_check("returns with the lock of the base it returns")
{
	for (;;) {
		u32 tf = READ_ONCE(timer->flags);
		if (!(tf & TIMER_IN_TRANSIT)) {
			struct timer_base *base = base_for_flags(tf);
			raw_spin_lock_irqsave(&base->lock, *flags);
			if (timer->flags == tf)
				return base;
			raw_spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

enum {
	MOD_TIMER_PENDING_ONLY = 0x01,
	MOD_TIMER_REDUCE = 0x02,
	MOD_TIMER_NOTPENDING = 0x04,
};

static int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long clk = 0, flags, bucket_expiry = 0;
	struct timer_base *base;
	unsigned int idx = ~0U;
	int ret = 0;

	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		long diff = static_cast<long>(timer->expires - expires);
		if (!diff)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && diff <= 0)
			return 1;
		base = lock_timer_base(timer, &flags);
		raw_spin_assert_held(&base->lock);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}
		clk = base->clk;
		idx = calc_wheel_index(expires, clk, &bucket_expiry);
		// Same bucket: only the expiry changes, the position stays right.
		if (idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE) || time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	} else {
		base = lock_timer_base(timer, &flags);
		raw_spin_assert_held(&base->lock);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
	}

	ret = detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		goto out_unlock;

	{
		// Timer migration (choosing a busy CPU's base) is not built.
		struct timer_base *new_base = this_cpu_base_for(timer->flags);
		if (base != new_base && base->running_timer != timer) {
			// A running callback keeps its timer on its base.
			WRITE_ONCE(timer->flags, timer->flags | TIMER_IN_TRANSIT);
			raw_spin_unlock(&base->lock);
			base = new_base;
			raw_spin_lock(&base->lock);
			WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | base->cpu);
			forward_timer_base(base);
		}
	}

	timer->expires = expires;
	if (idx != ~0U && clk == base->clk)
		enqueue_timer(base, timer, idx, bucket_expiry);
	else
		internal_add_timer(base, timer);
out_unlock:
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

extern "C" {

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key)
{
	timer->entry.pprev = nullptr;
	timer->entry.next = nullptr;
	timer->function = func;
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->flags = flags | smp_processor_id();
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, 0);
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	unsigned long flags;
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	struct timer_base *new_base = &cpu_bases(cpu)[(timer->flags & TIMER_DEFER) ? BASE_DEF : BASE_STD];
	struct timer_base *base = lock_timer_base(timer, &flags);
	raw_spin_assert_held(&base->lock);
	if (timer->function) {
		if (base != new_base) {
			WRITE_ONCE(timer->flags, timer->flags | TIMER_IN_TRANSIT);
			raw_spin_unlock(&base->lock);
			base = new_base;
			raw_spin_lock(&base->lock);
			WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | static_cast<u32>(cpu));
		}
		forward_timer_base(base);
		internal_add_timer(base, timer);
	}
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

static int __timer_delete(struct timer_list *timer, bool shutdown)
{
	unsigned long flags;
	int ret = 0;
	// An idle timer needs no lock, unless it must be made dead.
	if (timer_pending(timer) || shutdown) {
		struct timer_base *base = lock_timer_base(timer, &flags);
		raw_spin_assert_held(&base->lock);
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
		raw_spin_unlock_irqrestore(&base->lock, flags);
	}
	return ret;
}

int timer_delete(struct timer_list *timer)
{
	return __timer_delete(timer, false);
}

int del_timer(struct timer_list *timer)
{
	return __timer_delete(timer, false);
}

int timer_shutdown(struct timer_list *timer)
{
	return __timer_delete(timer, true);
}

static int __try_to_del_timer_sync(struct timer_list *timer, bool shutdown)
{
	unsigned long flags;
	int ret = -1;
	struct timer_base *base = lock_timer_base(timer, &flags);
	raw_spin_assert_held(&base->lock);
	if (base->running_timer != timer)
		ret = detach_if_pending(timer, base, true);
	if (shutdown)
		timer->function = nullptr;
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
	return __try_to_del_timer_sync(timer, false);
}

static int __timer_delete_sync(struct timer_list *timer, bool shutdown)
{
	// From hard interrupt context only a callback that runs with interrupts off can be waited for.
	WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQS_OFF));
	int ret;
	while ((ret = __try_to_del_timer_sync(timer, shutdown)) < 0)
		cpu_relax();
	return ret;
}

int timer_delete_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, false);
}

int del_timer_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, false);
}

int timer_shutdown_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, true);
}

} // extern "C"

static void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *))
{
	u32 count = preempt_count();
	fn(timer);
	u32 after = preempt_count();
	if (count != after) {
		WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", fn, count, after);
		// Put the count back, so that the leak stays with the callback.
		if (after > count)
			__preempt_count_sub(after - count);
		else
			__preempt_count_add(count - after);
	}
}

/* Drops the base's lock around each callback, and takes it again. */
static void expire_timers(struct timer_base *base, struct hlist_head *head) __must_hold(base->lock)
{
	while (head->first) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
		base->running_timer = timer;
		detach_if_pending(timer, base, true);
		void (*fn)(struct timer_list *) = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}
		if (timer->flags & TIMER_IRQS_OFF) {
			raw_spin_unlock(&base->lock);
			call_timer_fn(timer, fn);
			raw_spin_lock(&base->lock);
		} else {
			raw_spin_unlock_irq(&base->lock);
			call_timer_fn(timer, fn);
			raw_spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
	}
}

/* Moves the buckets due at the next expiry onto heads; returns how many. */
static int collect_expired_timers(struct timer_base *base, struct hlist_head *heads) __must_hold(base->lock)
{
	unsigned long clk = base->clk = base->next_expiry;
	int levels = 0;
	for (unsigned int lvl = 0; lvl < WHEEL_LEVELS; lvl++) {
		unsigned int idx = (clk & WHEEL_LEVEL_MASK) + lvl * WHEEL_LEVEL_SIZE;
		if (test_bit(idx, base->pending_map)) {
			__clear_bit(idx, base->pending_map);
			struct hlist_head *vec = &base->vectors[idx];
			heads[levels].first = vec->first;
			if (vec->first)
				vec->first->pprev = &heads[levels].first;
			vec->first = nullptr;
			levels++;
		}
		// A level is only due when every level below wrapped round.
		if (clk & (WHEEL_CLK_MASK))
			break;
		clk >>= WHEEL_LEVEL_SHIFT;
	}
	return levels;
}

/* Distance from clk to the next pending bucket of the level at offset, wrapping; -1 when empty. */
static int next_pending_bucket(struct timer_base *base, unsigned int offset, unsigned int clk)
	__must_hold(base->lock)
{
	unsigned int start = offset + clk, end = offset + WHEEL_LEVEL_SIZE;
	unsigned long pos = find_next_bit(base->pending_map, end, start);
	if (pos < end)
		return static_cast<int>(pos - start);
	pos = find_next_bit(base->pending_map, start, offset);
	return pos < start ? static_cast<int>(pos + WHEEL_LEVEL_SIZE - start) : -1;
}

extern "C" unsigned long __next_timer_interrupt(struct timer_base *base)
{
	unsigned long clk = base->clk;
	unsigned long next = clk + WHEEL_IDLE_HORIZON;
	for (unsigned int lvl = 0; lvl < WHEEL_LEVELS; lvl++) {
		int pos = next_pending_bucket(base, lvl * WHEEL_LEVEL_SIZE, clk & WHEEL_LEVEL_MASK);
		unsigned long lvl_clk = clk & WHEEL_CLK_MASK;
		if (pos >= 0) {
			unsigned long tmp = (clk + static_cast<unsigned long>(pos)) << (lvl * WHEEL_LEVEL_SHIFT);
			if (time_before(tmp, next))
				next = tmp;
			// Nothing at a coarser level can come before this one.
			if (static_cast<unsigned long>(pos) <= ((WHEEL_CLK_MASK + 1 - lvl_clk) & WHEEL_CLK_MASK))
				break;
		}
		clk = (clk >> WHEEL_LEVEL_SHIFT) + (lvl_clk ? 1 : 0);
	}
	return next;
}

extern "C" void __run_timer_base(struct timer_base *base)
{
	struct hlist_head heads[WHEEL_LEVELS];
	unsigned long now = wheel_now();
	// A peek to skip the lock when nothing is due; the test that counts is made under it.
	if (time_before(now, racy_read(base->next_expiry)))
		return;
	raw_spin_lock_irq(&base->lock);
	while (time_after_eq(now, base->clk) && time_after_eq(now, base->next_expiry)) {
		int levels = collect_expired_timers(base, heads);
		base->clk++;
		base->next_expiry = __next_timer_interrupt(base);
		while (levels--)
			expire_timers(base, &heads[levels]);
	}
	raw_spin_unlock_irq(&base->lock);
}

static void run_timer_softirq(struct softirq_action *h)
{
	struct timer_base *bases = cpu_bases(smp_processor_id());
	__run_timer_base(&bases[BASE_STD]);
	__run_timer_base(&bases[BASE_DEF]);
}

extern "C" void timer_base_init(struct timer_base *base, unsigned int cpu, unsigned long clk)
	__no_lock_check("the base is not in use yet: no other CPU can reach it")
{
	raw_spin_lock_init(&base->lock);
	base->running_timer = nullptr;
	base->cpu = cpu;
	base->clk = clk;
	base->next_expiry = clk + WHEEL_IDLE_HORIZON;
	base->is_idle = false;
	for (unsigned int i = 0; i < WHEEL_SIZE / BITS_PER_LONG; i++)
		base->pending_map[i] = 0;
	for (unsigned int i = 0; i < WHEEL_SIZE; i++)
		base->vectors[i].first = nullptr;
}

extern "C" {

void init_timers(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (unsigned int b = 0; b < TIMER_NR_BASES; b++)
			timer_base_init(&per_cpu_ptr(&timer_bases, cpu)->base[b], cpu, jiffies);
	}
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

void run_local_timers(void)
{
	struct timer_base *bases = cpu_bases(smp_processor_id());
	unsigned long now = wheel_now();
	hrtimer_run_queues();
	// Stale values only raise the softirq for nothing, or leave it to the next tick.
	if (time_before(now, racy_read(bases[BASE_STD].next_expiry)) &&
	    time_before(now, racy_read(bases[BASE_DEF].next_expiry)))
		return;
	raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
	// PENDING(random): feeding the network random pool.
	// PENDING(signal): POSIX CPU timers.
	account_process_tick(current, user_tick);
	run_local_timers();
	rcu_sched_clock_irq(user_tick);
	if (in_hardirq())
		irq_work_tick();
	scheduler_tick();
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	if (!cpu_online(smp_processor_id()))
		return KTIME_MAX;
	struct timer_base *base = &cpu_bases(smp_processor_id())[BASE_STD];
	u64 expires;
	raw_spin_lock(&base->lock);
	unsigned long next = __next_timer_interrupt(base);
	bool is_max = next == base->clk + WHEEL_IDLE_HORIZON;
	base->next_expiry = next;
	if (time_after(basej, base->clk)) {
		if (time_after(next, basej))
			base->clk = basej;
		else if (time_after(next, base->clk))
			base->clk = next;
	}
	if (time_before_eq(next, basej)) {
		expires = basem;
		base->is_idle = false;
	} else {
		expires = is_max ? KTIME_MAX : basem + static_cast<u64>(next - basej) * TICK_LENGTH_NS;
		if (expires - basem > TICK_LENGTH_NS)
			base->is_idle = true;
	}
	raw_spin_unlock(&base->lock);

	u64 hr = hrtimer_get_next_event();
	if (expires <= hr)
		return expires;
	if (hr <= basem)
		return basem;
	return (hr + TICK_LENGTH_NS - 1) / TICK_LENGTH_NS * TICK_LENGTH_NS;
}

void timer_clear_idle(void)
	__no_lock_check("this CPU clears its own idle mark racily: a remote enqueue that still sees it only kicks once more")
{
	cpu_bases(smp_processor_id())[BASE_STD].is_idle = false;
}

void timers_update_nohz(void)
{
	// Nothing to switch: timer migration and its keys are not built.
}

int timers_prepare_cpu(unsigned int cpu)
	__no_lock_check("the CPU is not up and its timers moved away when it died: nothing uses its bases")
{
	for (unsigned int b = 0; b < TIMER_NR_BASES; b++) {
		struct timer_base *base = &cpu_bases(cpu)[b];
		base->clk = jiffies;
		base->next_expiry = base->clk + WHEEL_IDLE_HORIZON;
		base->is_idle = false;
	}
	return 0;
}

int timers_dead_cpu(unsigned int cpu)
{
	for (unsigned int b = 0; b < TIMER_NR_BASES; b++) {
		struct timer_base *old_base = &cpu_bases(cpu)[b];
		struct timer_base *new_base = &cpu_bases(smp_processor_id())[b];
		if (old_base == new_base)
			continue;
		raw_spin_lock_irq(&new_base->lock);
		raw_spin_lock(&old_base->lock);
		forward_timer_base(new_base);
		WARN_ON_ONCE(old_base->running_timer);
		old_base->running_timer = nullptr;
		for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
			struct hlist_head *head = &old_base->vectors[i];
			while (head->first) {
				struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
				detach_if_pending(timer, old_base, true);
				timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
				internal_add_timer(new_base, timer);
			}
		}
		raw_spin_unlock(&old_base->lock);
		raw_spin_unlock_irq(&new_base->lock);
	}
	return 0;
}

} // extern "C"

/*
 * Rounding to whole seconds lets timers that need no precision expire
 * together; each CPU is skewed by 3 jiffies so that they do not all wake
 * at once. A result that is no longer in the future gives the input back.
 */
static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	unsigned long skew = static_cast<unsigned long>(cpu) * 3;
	j += skew;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j -= rem;
	else
		j = j - rem + HZ;
	j -= skew;
	return time_is_after_jiffies(j) ? j : original;
}

extern "C" {

unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies(unsigned long j)
{
	return __round_jiffies(j, static_cast<int>(raw_smp_processor_id()));
}

unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, static_cast<int>(raw_smp_processor_id()));
}

unsigned long round_jiffies_up(unsigned long j)
{
	return __round_jiffies_up(j, static_cast<int>(raw_smp_processor_id()));
}

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, static_cast<int>(raw_smp_processor_id()));
}

} // extern "C"

/* A timed sleep's timer, on the sleeper's stack. */
struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
	bool fired;
};

static void process_timeout(struct timer_list *t)
{
	struct process_timer *pt = from_timer(pt, t, timer);
	WRITE_ONCE(pt->fired, true);
	// The idle task never leaves its runqueue; it watches fired instead.
	if (!is_idle_task(pt->task))
		wake_up_process(pt->task);
}

extern "C" {

long __sched schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		__set_current_state(TSTATE_RUNNING);
		return 0;
	}
	unsigned long expire = static_cast<unsigned long>(timeout) + jiffies;
	struct process_timer t;
	t.task = current;
	t.fired = false;
	timer_setup(&t.timer, process_timeout, 0);
	__mod_timer(&t.timer, expire, MOD_TIMER_NOTPENDING);
	if (is_idle_task(current)) {
		// The idle task must stay runnable: it hands the CPU round until
		// the time is up or a waker set it running.
		while (READ_ONCE(current->__state) != TSTATE_RUNNING && !READ_ONCE(t.fired)) {
			_cond_resched();
			cpu_relax();
		}
		__set_current_state(TSTATE_RUNNING);
	} else {
		schedule();
	}
	timer_delete_sync(&t.timer);
	long left = static_cast<long>(expire - jiffies);
	return left < 0 ? 0 : left;
}

long __sched schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TSTATE_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_killable(long timeout)
{
	__set_current_state(TSTATE_KILLABLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TSTATE_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_idle(long timeout)
{
	__set_current_state(TSTATE_IDLE);
	return schedule_timeout(timeout);
}

void msleep(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = static_cast<unsigned long>(schedule_timeout_uninterruptible(static_cast<long>(timeout)));
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
	while (timeout && !signal_pending(current))
		timeout = static_cast<unsigned long>(schedule_timeout_interruptible(static_cast<long>(timeout)));
	return jiffies_to_msecs(timeout);
}

} // extern "C"
