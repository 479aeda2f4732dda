/*
 * The system's clocks: monotonic, raw monotonic, real (wall), boot and
 * TAI time, read from the current clocksource. Readers never lock.
 */
#pragma once

#include <tovek/ktime.h>
#include <tovek/time64.h>
#include <tovek/types.h>

struct clocksource;
struct notifier_block;
struct timezone;

enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
	TK_OFFS_MAX,
};

/* One consistent sample of the counter and the clocks it gives. */
struct system_time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
};

extern "C" {
extern struct timezone sys_tz;

ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
unsigned long get_seconds(void);
void do_gettimeofday(struct timeval *tv);
void getboottime64(struct timespec64 *ts);
u32 ktime_get_resolution_ns(void);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real,
				     ktime_t *offs_boot, ktime_t *offs_tai);

void update_wall_time(void);
void do_timer(unsigned long ticks);
void xtime_update(unsigned long ticks);
int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(const struct timespec64 *ts);
void timekeeping_warp_clock(void);
int timekeeping_notify(struct clocksource *clock);
void timekeeping_inject_sleeptime64(const struct timespec64 *delta);
int timekeeping_suspend(void);
void timekeeping_resume(void);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
bool timekeeping_rtc_skipresume(void);
bool timekeeping_rtc_skipsuspend(void);
void read_persistent_clock64(struct timespec64 *ts);
void read_boot_clock64(struct timespec64 *ts);
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);
void timekeeping_init(void);
}

static inline ktime_t ktime_get_real(void)
{
	return ktime_get_with_offset(TK_OFFS_REAL);
}

static inline ktime_t ktime_get_boottime(void)
{
	return ktime_get_with_offset(TK_OFFS_BOOT);
}

static inline ktime_t ktime_get_clocktai(void)
{
	return ktime_get_with_offset(TK_OFFS_TAI);
}

static inline u64 ktime_get_ns(void)
{
	return static_cast<u64>(ktime_get());
}

static inline u64 ktime_get_real_ns(void)
{
	return static_cast<u64>(ktime_get_real());
}

static inline u64 ktime_get_boottime_ns(void)
{
	return static_cast<u64>(ktime_get_boottime());
}

static inline u64 ktime_get_raw_ns(void)
{
	return static_cast<u64>(ktime_get_raw());
}
