/*
 * Low-resolution timers: callbacks run in the timer softirq once jiffies
 * has reached their expiry. Each CPU keeps two wheels of 8 levels of 64
 * buckets; a level is 8 times coarser than the one below, so a far timer
 * may fire late by its level's granularity, but never early.
 */
#pragma once

#include <tovek/jiffies.h>
#include <tovek/list.h>
#include <tovek/types.h>

struct timer_list {
	struct hlist_node entry;	// pprev NULL: not queued
	unsigned long expires;
	void (*function)(struct timer_list *);
	u32 flags;
	unsigned long qv_reserved1;
	unsigned long qv_reserved2;
	unsigned long qv_reserved3;
	unsigned long qv_reserved4;
};

#define TIMER_HOME_CPU 0x0003ffffU
#define TIMER_IN_TRANSIT 0x00040000U
#define TIMER_BASEMASK (TIMER_HOME_CPU | TIMER_IN_TRANSIT)
#define TIMER_DEFER 0x00080000U
#define TIMER_STAY 0x00100000U
#define TIMER_IRQS_OFF 0x00200000U
#define TIMER_INIT_FLAGS (TIMER_DEFER | TIMER_STAY | TIMER_IRQS_OFF)
#define TIMER_SLOT_SHIFT 22
#define TIMER_SLOT_MASK 0xffc00000U

/* Wheel geometry at HZ 100. */
#define WHEEL_LEVEL_BITS 6
#define WHEEL_LEVEL_SIZE (1U << WHEEL_LEVEL_BITS)
#define WHEEL_LEVEL_MASK (WHEEL_LEVEL_SIZE - 1)
#define WHEEL_LEVEL_SHIFT 3
#define WHEEL_LEVELS 8
#define WHEEL_SIZE (WHEEL_LEVEL_SIZE * WHEEL_LEVELS)
#define WHEEL_CLK_MASK ((1UL << WHEEL_LEVEL_SHIFT) - 1)
#define WHEEL_LEVEL_GRAN(n) (1UL << ((n) * WHEEL_LEVEL_SHIFT))
#define WHEEL_LEVEL_START(n) ((WHEEL_LEVEL_SIZE - 1UL) << (((n) - 1) * WHEEL_LEVEL_SHIFT))
#define WHEEL_CUTOFF WHEEL_LEVEL_START(WHEEL_LEVELS)
#define WHEEL_CLAMP (WHEEL_CUTOFF - WHEEL_LEVEL_GRAN(WHEEL_LEVELS - 1))
#define WHEEL_IDLE_HORIZON ((1UL << 30) - 1)
#define TICK_LENGTH_NS 10000000ULL
static_assert(WHEEL_CUTOFF == 132120576UL && WHEEL_CLAMP == 130023424UL);

extern "C" {
void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key);
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int timer_reduce(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int timer_delete(struct timer_list *timer);
int del_timer(struct timer_list *timer);
int timer_shutdown(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int timer_delete_sync(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
int timer_shutdown_sync(struct timer_list *timer);

void init_timers(void);
void run_local_timers(void);
void update_process_times(int user_tick);
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
void timer_clear_idle(void);
void timers_update_nohz(void);
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);
}

static inline void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags)
{
	init_timer_key(timer, func, flags, nullptr, nullptr);
}

static inline int timer_pending(const struct timer_list *timer)
{
	return timer->entry.pprev != nullptr;
}

#define from_timer(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, __typeof__(*var), timer_fieldname)
