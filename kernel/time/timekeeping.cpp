/*
 * The timekeeper: turns the current clocksource's counter into the
 * monotonic, raw, real, boot and TAI clocks. Writers work on a shadow copy
 * under timekeeper_lock and publish it inside one sequence-count window;
 * readers never lock. The fast readers use two latched copies, so that
 * even a reader interrupting a writer gets a consistent (if one update
 * old) answer.
 */
#define pr_fmt(fmt) fmt

#include <tovek/sched/loadavg.h>
#include <tovek/stop_machine.h>
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <tovek/bug.h>
#include <tovek/clocksource.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/tick.h>
#include <tovek/kernel.h>
#include <tovek/notifier.h>
#include <tovek/printk.h>
#include <tovek/seqlock.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/timekeeper_internal.h>
#include <tovek/timekeeping.h>
#include <uapi/tovek/time.h>

#include "time_internal.h"

/* Serialises the writers: the shadow timekeeper, the vDSO data, the pvclock chain. */
DEFINE_RAW_SPINLOCK(timekeeper_lock);

namespace {

enum : unsigned int {
	TK_UPDATE_CLEAR_NTP = 1,
	TK_UPDATE_MIRROR = 2,
	TK_UPDATE_CLOCK_SET = 4,
};

enum timekeeping_adv_mode {
	TK_ADV_TICK = 0,
	TK_ADV_FREQ = 1,
};

struct tk_fast {
	seqcount_t seq;
	struct tk_read_base base[2];
};

/* Until timekeeping_init sets up a clocksource, every clock reads zero. */
u64 zero_read(struct clocksource *)
{
	return 0;
}

struct clocksource boot_dummy_clock = {
	.read = zero_read,
	.mask = ~0ULL,
	.name = "dummy",
};

#define BOOT_READ_BASE { .clock = &boot_dummy_clock, .mask = ~0ULL }

struct {
	seqcount_t seq;
	struct timekeeper timekeeper;
} tk_core = { SEQCNT_ZERO(tk_core.seq),
	      { .tkr_mono = BOOT_READ_BASE, .tkr_raw = BOOT_READ_BASE } };

struct timekeeper shadow_timekeeper __guarded_by(timekeeper_lock);
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

/*
 * The readers' one retry loop: runs read on the timekeeper until no update
 * overlapped it, and returns what its last run returned.
 */
template <typename Read>
auto tk_read(Read read)
{
	const struct timekeeper *tk = &tk_core.timekeeper;

	if constexpr (__is_void(decltype(read(tk)))) {
		unsigned int seq;

		do {
			seq = read_seqcount_begin(&tk_core.seq);
			read(tk);
		} while (read_seqcount_retry(&tk_core.seq, seq));
	} else {
		decltype(read(tk)) ret;

		tk_read([&](const struct timekeeper *t) { ret = read(t); });
		return ret;
	}
}

struct tk_fast tk_fast_mono = { SEQCNT_ZERO(), { BOOT_READ_BASE, BOOT_READ_BASE } };
struct tk_fast tk_fast_raw = { SEQCNT_ZERO(), { BOOT_READ_BASE, BOOT_READ_BASE } };

int timekeeping_suspended;
bool persistent_clock_exists;
int persistent_clock_is_local;
bool sleeptime_injected;
struct timespec64 timekeeping_suspend_time;
struct timespec64 suspend_delta_kept;
u64 cycles_at_suspend;

/* Stands in for the counter while suspended, so the fast readers stay frozen. */
u64 dummy_clock_read(struct clocksource *)
{
	return cycles_at_suspend;
}

struct clocksource dummy_clock = {
	.read = dummy_clock_read,
	.name = "dummy",
};

unsigned int ilog2_u64(u64 v)
{
	return fls64(v) - 1;
}

u64 tk_clock_read(const struct tk_read_base *tkr)
{
	struct clocksource *clock = READ_ONCE(tkr->clock);

	return clock->read(clock);
}

u64 timekeeping_delta_to_ns(const struct tk_read_base *tkr, u64 delta)
{
	return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles)
{
	return timekeeping_delta_to_ns(tkr, (cycles - tkr->cycle_last) & tkr->mask);
}

u64 timekeeping_get_ns(const struct tk_read_base *tkr)
{
	return timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr));
}

struct timespec64 tk_xtime(const struct timekeeper *tk)
{
	return { static_cast<time64_t>(tk->xtime_sec),
		 static_cast<long>(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift) };
}

void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = static_cast<u64>(ts->tv_sec);
	tk->tkr_mono.xtime_nsec = static_cast<u64>(ts->tv_nsec) << tk->tkr_mono.shift;
}

void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += static_cast<u64>(ts->tv_sec);
	tk->tkr_mono.xtime_nsec += static_cast<u64>(ts->tv_nsec) << tk->tkr_mono.shift;
	u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
	}
}

void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 neg;

	// offs_real must be the negation of the old value; anything else is a lost update.
	set_normalized_timespec64(&neg, -tk->wall_to_monotonic.tv_sec,
				  -static_cast<s64>(tk->wall_to_monotonic.tv_nsec));
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(neg));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&neg, -wtm.tv_sec, -static_cast<s64>(wtm.tv_nsec));
	tk->offs_real = timespec64_to_ktime(neg);
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

void tk_update_sleep_time(struct timekeeper *tk, ktime_t delta)
{
	tk->offs_boot = ktime_add_safe(tk->offs_boot, delta);
	tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
}

void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	struct clocksource *old_clock = tk->tkr_mono.clock;

	++tk->cs_was_changed_seq;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	// The counter cycles closest to one NTP interval.
	u64 ntpinterval = static_cast<u64>(NTP_INTERVAL_LENGTH) << clock->shift;
	u64 interval = (ntpinterval + clock->mult / 2) / clock->mult;
	if (!interval)
		interval = 1;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = static_cast<s64>(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	if (old_clock && old_clock != &boot_dummy_clock) {
		int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_clock->shift);
		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;

	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

/* Two copies: while one is rewritten, readers use the other. */
void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
	WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
	smp_wmb();
	memcpy(&tkf->base[0], tkr, sizeof(*tkr));
	smp_wmb();
	WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
	smp_wmb();
	memcpy(&tkf->base[1], &tkf->base[0], sizeof(tkf->base[1]));
}

u64 fast_read(struct tk_fast *tkf, bool real)
{
	unsigned int seq;
	u64 now;

	do {
		seq = READ_ONCE(tkf->seq.sequence);
		smp_rmb();
		const struct tk_read_base *tkr = &tkf->base[seq & 1];
		now = (real ? tkr->base_real : static_cast<u64>(tkr->base)) + timekeeping_get_ns(tkr);
		smp_rmb();
	} while (READ_ONCE(tkf->seq.sequence) != seq);
	return now;
}

void tk_update_ktime_data(struct timekeeper *tk)
{
	u64 seconds = tk->xtime_sec + static_cast<u64>(tk->wall_to_monotonic.tv_sec);
	u64 nsec = static_cast<u64>(tk->wall_to_monotonic.tv_nsec);

	tk->tkr_mono.base = static_cast<ktime_t>(seconds * NSEC_PER_SEC + nsec);
	// The coarse monotonic seconds include the sub-second carry.
	if (nsec + (tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift) >= static_cast<u64>(NSEC_PER_SEC))
		seconds++;
	tk->ktime_sec = static_cast<unsigned long>(seconds);
	tk->tkr_raw.base = static_cast<ktime_t>(tk->raw_sec * NSEC_PER_SEC);
}

void timekeeping_update(struct timekeeper *tk, unsigned int action) __must_hold(timekeeper_lock)
{
	if (action & TK_UPDATE_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}

	tk->next_leap_ktime = ntp_get_next_leap();
	if (tk->next_leap_ktime != KTIME_MAX)
		tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);

	tk_update_ktime_data(tk);
	update_vsyscall(tk);
	raw_notifier_call_chain(&pvclock_gtod_chain, !!(action & TK_UPDATE_CLOCK_SET), tk);

	tk->tkr_mono.base_real = static_cast<u64>(tk->tkr_mono.base + tk->offs_real);
	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);

	if (action & TK_UPDATE_CLOCK_SET)
		tk->clock_was_set_seq++;
	if (action & TK_UPDATE_MIRROR)
		memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));
}

/* Accumulates the cycles since the last update, so the clock can be changed from "now". */
void timekeeping_forward_now(struct timekeeper *tk)
{
	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
	tk->tkr_raw.xtime_nsec += delta * tk->tkr_raw.mult;

	u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
	}
	nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= nsecps) {
		tk->tkr_raw.xtime_nsec -= nsecps;
		tk->raw_sec++;
	}
}

void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = static_cast<s64>(tk->cycle_interval);

	if (!mult_adj)
		return;
	interval *= mult_adj;
	offset *= mult_adj;

	static bool warned;
	if (mult_adj > 0 && static_cast<u64>(tk->tkr_mono.mult) + mult_adj > 0xffffffffULL) {
		if (!warned) {
			warned = true;
			WARN_ON_ONCE(1);
		}
		return;
	}
	tk->tkr_mono.mult += mult_adj;
	tk->xtime_interval += static_cast<u64>(interval);
	tk->tkr_mono.xtime_nsec -= static_cast<u64>(offset);
}

void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	u32 mult;

	if (tk->ntp_tick == ntp_tick_length()) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_tick_length();
		mult = static_cast<u32>(((tk->ntp_tick >> tk->ntp_error_shift) -
					 static_cast<u64>(tk->xtime_remainder)) / tk->cycle_interval);
	}
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;
	timekeeping_apply_adjustment(tk, offset, static_cast<s32>(mult - tk->tkr_mono.mult));

	static bool warned;
	struct clocksource *clock = tk->tkr_mono.clock;
	s64 drift = static_cast<s64>(tk->tkr_mono.mult) - clock->mult;
	if (clock->maxadj && (drift > clock->maxadj || -drift > clock->maxadj) && !warned) {
		warned = true;
		printk(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
		       static_cast<long>(tk->tkr_mono.mult),
		       static_cast<long>(clock->mult + clock->maxadj));
	}

	if (static_cast<s64>(tk->tkr_mono.xtime_nsec) < 0) {
		tk->tkr_mono.xtime_nsec += static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
	unsigned int action = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
		if (tk->skip_second_overflow) {
			tk->skip_second_overflow = 0;
			continue;
		}
		int leap = second_overflow(static_cast<time64_t>(tk->xtime_sec));
		if (leap) {
			tk->xtime_sec += static_cast<u64>(static_cast<s64>(leap));
			struct timespec64 ts = { leap, 0 };
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
			tk->tai_offset -= leap;
			tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
			action = TK_UPDATE_CLOCK_SET;
		}
	}
	return action;
}

/* Accumulates cycle_interval << shift cycles at once: catching up on n ticks takes log2(n) steps. */
u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, unsigned int shift,
			     unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;

	if (offset < interval)
		return offset;
	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= nsecps) {
		tk->tkr_raw.xtime_nsec -= nsecps;
		tk->raw_sec++;
	}

	tk->ntp_error += static_cast<s64>(tk->ntp_tick << shift);
	tk->ntp_error -= static_cast<s64>((tk->xtime_interval + static_cast<u64>(tk->xtime_remainder))
					  << (tk->ntp_error_shift + shift));
	return offset;
}

bool timekeeping_advance(enum timekeeping_adv_mode mode)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	if (timekeeping_suspended) {
		raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
		return false;
	}

	u64 offset = (tk_clock_read(&tk->tkr_mono) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
	if (mode == TK_ADV_TICK && offset < real_tk->cycle_interval) {
		raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
		return false;
	}

	int shift = 0;
	if (offset)
		shift = static_cast<int>(ilog2_u64(offset)) - static_cast<int>(ilog2_u64(tk->cycle_interval));
	if (shift < 0)
		shift = 0;
	int maxshift = (64 - (static_cast<int>(ilog2_u64(ntp_tick_length())) + 1)) - 1;
	if (shift > maxshift)
		shift = maxshift;
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, static_cast<unsigned int>(shift), &clock_set);
		if (shift > 0 && offset < tk->cycle_interval << shift)
			shift--;
	}

	timekeeping_adjust(tk, static_cast<s64>(offset));
	clock_set |= accumulate_nsecs_to_secs(tk);

	write_seqcount_begin(&tk_core.seq);
	timekeeping_update(tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return clock_set != 0;
}

void change_clocksource(struct clocksource *new_clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	// PENDING(module): module references on the clocksource's owner, once modules load.
	if (!new_clock->enable || new_clock->enable(new_clock) == 0) {
		struct clocksource *old = tk->tkr_mono.clock;

		tk_setup_internals(tk, new_clock);
		if (old->disable)
			old->disable(old);
	}
	timekeeping_update(tk, TK_UPDATE_CLEAR_NTP | TK_UPDATE_MIRROR | TK_UPDATE_CLOCK_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		printk(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
	// PENDING(debugfs): the sleep-time statistics file (debugfs).
}

void warn_if_suspended(void)
{
	WARN_ON_ONCE(timekeeping_suspended);
}

ktime_t tk_offset(const struct timekeeper *tk, enum tk_offsets offs)
{
	switch (offs) {
	case TK_OFFS_BOOT:
		return tk->offs_boot;
	case TK_OFFS_TAI:
		return tk->offs_tai;
	default:
		return tk->offs_real;
	}
}

/* The monotonic base moved by offs, plus the nanoseconds nsecs_of reads from it. */
template <typename NsecsOf>
ktime_t tk_mono_with_offset(enum tk_offsets offs, NsecsOf nsecs_of)
{
	ktime_t base;
	u64 nsecs;

	warn_if_suspended();
	tk_read([&](const struct timekeeper *tk) {
		base = ktime_add(tk->tkr_mono.base, tk_offset(tk, offs));
		nsecs = nsecs_of(&tk->tkr_mono);
	});
	return ktime_add_ns(base, nsecs);
}

} // namespace

struct timezone sys_tz;

extern "C" {

ktime_t ktime_get(void)
{
	ktime_t base;
	u64 nsecs;

	warn_if_suspended();
	tk_read([&](const struct timekeeper *tk) {
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	});
	return ktime_add_ns(base, nsecs);
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	return tk_mono_with_offset(offs, timekeeping_get_ns);
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	return tk_mono_with_offset(offs, [](const struct tk_read_base *tkr) { return tkr->xtime_nsec >> tkr->shift; });
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	return tk_read([&](const struct timekeeper *tk) { return ktime_add(tmono, tk_offset(tk, offs)); });
}

ktime_t ktime_get_raw(void)
{
	ktime_t base;
	u64 nsecs;

	tk_read([&](const struct timekeeper *tk) {
		base = tk->tkr_raw.base;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	});
	return ktime_add_ns(base, nsecs);
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timespec64 tomono;
	u64 sec, nsec;

	warn_if_suspended();
	tk_read([&](const struct timekeeper *tk) {
		sec = tk->xtime_sec;
		nsec = timekeeping_get_ns(&tk->tkr_mono);
		tomono = tk->wall_to_monotonic;
	});
	set_normalized_timespec64(ts, static_cast<time64_t>(sec) + tomono.tv_sec,
				  static_cast<s64>(nsec) + tomono.tv_nsec);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	u64 sec, nsec;

	warn_if_suspended();
	tk_read([&](const struct timekeeper *tk) {
		sec = tk->xtime_sec;
		nsec = timekeeping_get_ns(&tk->tkr_mono);
	});
	set_normalized_timespec64(ts, static_cast<time64_t>(sec), static_cast<s64>(nsec));
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	u64 sec, nsec;

	tk_read([&](const struct timekeeper *tk) {
		sec = tk->raw_sec;
		nsec = timekeeping_get_ns(&tk->tkr_raw);
	});
	set_normalized_timespec64(ts, static_cast<time64_t>(sec), static_cast<s64>(nsec));
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	*ts = tk_read([](const struct timekeeper *tk) { return tk_xtime(tk); });
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timespec64 now, mono;

	tk_read([&](const struct timekeeper *tk) {
		now = tk_xtime(tk);
		mono = tk->wall_to_monotonic;
	});
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec,
				  static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
	warn_if_suspended();
	return static_cast<time64_t>(READ_ONCE(tk_core.timekeeper.ktime_sec));
}

time64_t ktime_get_real_seconds(void)
{
	return static_cast<time64_t>(READ_ONCE(tk_core.timekeeper.xtime_sec));
}

time64_t __ktime_get_real_seconds(void)
{
	return ktime_get_real_seconds();
}

unsigned long get_seconds(void)
{
	return static_cast<unsigned long>(ktime_get_real_seconds());
}

void do_gettimeofday(struct timeval *tv)
{
	struct timespec64 now;

	ktime_get_real_ts64(&now);
	tv->tv_sec = now.tv_sec;
	tv->tv_usec = now.tv_nsec / NSEC_PER_USEC;
}

void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	*ts = ktime_to_timespec64(ktime_sub(tk->offs_real, tk->offs_boot));
}

u32 ktime_get_resolution_ns(void)
{
	warn_if_suspended();
	return tk_read([](const struct timekeeper *tk) { return tk->tkr_mono.mult >> tk->tkr_mono.shift; });
}

u64 ktime_get_mono_fast_ns(void)
{
	return fast_read(&tk_fast_mono, false);
}

u64 ktime_get_raw_fast_ns(void)
{
	return fast_read(&tk_fast_raw, false);
}

u64 ktime_get_boot_fast_ns(void)
{
	// The boot offset is read unsynchronised: it only moves at resume.
	return ktime_get_mono_fast_ns() + static_cast<u64>(READ_ONCE(tk_core.timekeeper.offs_boot));
}

u64 ktime_get_real_fast_ns(void)
{
	return fast_read(&tk_fast_mono, true);
}

void ktime_get_snapshot(struct system_time_snapshot *snap)
{
	ktime_t base_raw, base_real;
	u64 nsec_raw, nsec_real, now;

	warn_if_suspended();
	tk_read([&](const struct timekeeper *tk) {
		now = tk_clock_read(&tk->tkr_mono);
		snap->cs_was_changed_seq = tk->cs_was_changed_seq;
		snap->clock_was_set_seq = tk->clock_was_set_seq;
		base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, now);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, now);
	});
	snap->cycles = now;
	snap->real = ktime_add_ns(base_real, nsec_real);
	snap->raw = ktime_add_ns(base_raw, nsec_raw);
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real,
				     ktime_t *offs_boot, ktime_t *offs_tai)
{
	return tk_read([&](const struct timekeeper *tk) {
		ktime_t base = ktime_add_ns(tk->tkr_mono.base, timekeeping_get_ns(&tk->tkr_mono));

		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}
		// From the leap instant on, real time already reads one second less.
		if (base >= tk->next_leap_ktime)
			*offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
		return base;
	});
}

/* No get_device_system_crosststamp: no device captures counter pairs yet. */

void update_wall_time(void)
{
	if (timekeeping_advance(TK_ADV_TICK))
		clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 = jiffies_64 + ticks;
	calc_global_load();
}

void xtime_update(unsigned long ticks)
{
	{
		raw_spin_guard g(&jiffies_lock);
		write_seqcount_begin(&jiffies_seq);
		do_timer(ticks);
		write_seqcount_end(&jiffies_seq);
	}
	update_wall_time();
}

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret = 0;

	if (!timespec64_valid_strict(ts))
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);

	struct timespec64 xt = tk_xtime(tk);
	struct timespec64 ts_delta = timespec64_sub(*ts, xt);
	// The new real time must not lie before the boot instant.
	if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
		ret = -EINVAL;
	} else {
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
		tk_set_xtime(tk, ts);
	}

	timekeeping_update(tk, TK_UPDATE_CLEAR_NTP | TK_UPDATE_MIRROR | TK_UPDATE_CLOCK_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set(CLOCK_SET_WALL);
	// PENDING(audit): the audit record of the injected offset, once audit exists.
	return ret;
}

int timekeeping_inject_offset(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret = 0;

	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);

	struct timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);
	if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_strict(&tmp)) {
		ret = -EINVAL;
	} else {
		tk_xtime_add(tk, ts);
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
	}

	timekeeping_update(tk, TK_UPDATE_CLEAR_NTP | TK_UPDATE_MIRROR | TK_UPDATE_CLOCK_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set(CLOCK_SET_WALL);
	return ret;
}

/* For hardware clocks that keep local time: shift the real clock once by the zone. */
void timekeeping_warp_clock(void)
{
	if (sys_tz.tz_minuteswest != 0) {
		struct timespec64 adjust = { static_cast<time64_t>(sys_tz.tz_minuteswest) * 60, 0 };

		persistent_clock_is_local = 1;
		timekeeping_inject_offset(&adjust);
	}
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	if (tk->tkr_mono.clock == clock)
		return 0;
	// No CPU reads the old clock while the switch is made.
	stop_machine(
		[](void *data) {
			change_clocksource(static_cast<struct clocksource *>(data));
			return 0;
		},
		clock, nullptr);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

void timekeeping_inject_sleeptime64(const struct timespec64 *delta)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	__timekeeping_inject_sleeptime(tk, delta);
	timekeeping_update(tk, TK_UPDATE_CLEAR_NTP | TK_UPDATE_MIRROR | TK_UPDATE_CLOCK_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set(CLOCK_SET_WALL | CLOCK_SET_BOOT);
}

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	timekeeping_suspended = 1;

	if (persistent_clock_exists) {
		// Keep repeated suspends from drifting by up to a second each.
		struct timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
		struct timespec64 dd = timespec64_sub(delta, suspend_delta_kept);
		if (dd.tv_sec >= 2 || dd.tv_sec <= -2)
			suspend_delta_kept = delta;
		else
			timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, dd);
	}

	timekeeping_update(tk, TK_UPDATE_MIRROR);

	/*
	 * Freeze the fast readers at the instant the clocks were forwarded
	 * to: resume continues from there, so a later counter read here
	 * would let them step back at resume.
	 */
	struct tk_read_base tkr = tk->tkr_mono;
	cycles_at_suspend = tkr.cycle_last;
	tkr.clock = &dummy_clock;
	tkr.base_real = static_cast<u64>(tkr.base + tk->offs_real);
	update_fast_timekeeper(&tkr, &tk_fast_mono);
	tkr = tk->tkr_raw;
	tkr.clock = &dummy_clock;
	update_fast_timekeeper(&tkr, &tk_fast_raw);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock = tk->tkr_mono.clock;
	struct timespec64 ts_new, ts_delta;
	unsigned long flags;
	bool inject = false;

	sleeptime_injected = false;
	read_persistent_clock64(&ts_new);
	clockevents_resume();
	clocksource_resume();

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	if ((clock->flags & CS_RUNS_IN_SUSPEND) && cycle_now > tk->tkr_mono.cycle_last) {
		u64 delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
		u64 ns = static_cast<u64>((static_cast<unsigned __int128>(delta) * clock->mult) >> clock->shift);

		ts_delta = ns_to_timespec64(static_cast<s64>(ns));
		inject = true;
	} else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
		ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
		inject = true;
	}
	if (inject) {
		sleeptime_injected = true;
		__timekeeping_inject_sleeptime(tk, &ts_delta);
	}

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->ntp_error = 0;
	timekeeping_suspended = 0;
	timekeeping_update(tk, TK_UPDATE_MIRROR | TK_UPDATE_CLOCK_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	// PENDING(watchdog): touch_softlockup_watchdog.
	// PENDING(vfs): timerfd_resume.
	tick_resume();
}

int timekeeping_valid_for_hres(void)
{
	return tk_read([](const struct timekeeper *tk) -> int {
		return (tk->tkr_mono.clock->flags & CS_HRES_OK) != 0;
	});
}

u64 timekeeping_max_deferment(void)
{
	return tk_read([](const struct timekeeper *tk) { return tk->tkr_mono.clock->max_idle_ns; });
}

bool timekeeping_rtc_skipresume(void)
{
	return sleeptime_injected;
}

bool timekeeping_rtc_skipsuspend(void)
{
	return persistent_clock_exists;
}

/* The platform has no battery-backed clock: both read as zero. */
void read_persistent_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

void read_boot_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	if (!ret)
		raw_notifier_call_chain(&pvclock_gtod_chain, 1, tk);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

void timekeeping_init(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 wall_time, boot_offset;
	unsigned long flags;

	read_persistent_clock64(&wall_time);
	if (!timespec64_valid_strict(&wall_time)) {
		printk(KERN_WARNING "WARNING: Persistent clock returned invalid value!\n"
				    "         Check your CMOS/BIOS settings.\n");
		wall_time = { 0, 0 };
	} else if (wall_time.tv_sec || wall_time.tv_nsec) {
		persistent_clock_exists = true;
	}
	read_boot_clock64(&boot_offset);
	if (!timespec64_valid_strict(&boot_offset)) {
		printk(KERN_WARNING "WARNING: Boot clock returned invalid value!\n"
				    "         Check your CMOS/BIOS settings.\n");
		boot_offset = { 0, 0 };
	}

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();

	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_setup_internals(tk, clock);

	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;
	// A zero boot time means the system booted at the current real time.
	if (!boot_offset.tv_sec && !boot_offset.tv_nsec)
		boot_offset = wall_time;
	struct timespec64 wtm;
	set_normalized_timespec64(&wtm, -boot_offset.tv_sec, -static_cast<s64>(boot_offset.tv_nsec));
	tk_set_wall_to_mono(tk, wtm);

	timekeeping_update(tk, TK_UPDATE_MIRROR | TK_UPDATE_CLOCK_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

} // extern "C"

/* For writers of the vDSO data beside the timekeeper's own update. */
unsigned long timekeeper_lock_irqsave(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	return flags;
}

void timekeeper_unlock_irqrestore(unsigned long flags)
{
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}
