/*
 * Kernel messages in, records out: printk formats a message once into the
 * log ring (level and continuation taken from its prefix, caller and time
 * stamp attached) and then pushes whatever is pending to the consoles.
 * Also the small helpers every message site uses around printk: deferred
 * output for scheduler code, rate limits, message delays and the CPU lock
 * that keeps multi-line dumps of different CPUs apart.
 */
#include "internal.h"
#include <tovek/delay.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/panic.h>
#include <tovek/preempt.h>
#include <tovek/ratelimit.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/clocksource/arm_arch_timer.h>
#include <asm/processor.h>
#include <asm/sysreg.h>

extern "C" {
int console_printk[4] = { CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT, CONSOLE_LOGLEVEL_MIN, CONSOLE_LOGLEVEL_DEFAULT };

DECLARE_WAIT_QUEUE_HEAD(log_wait);

int printk_delay_msec;
int boot_delay;
unsigned long long loops_per_msec;

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

/* The printk CPU lock: the owning CPU, -1 when free, and its nesting. */
atomic_t printk_cpulock_owner = ATOMIC_INIT(-1);
atomic_t printk_cpulock_nested = ATOMIC_INIT(0);
}

/* Bits of printk_pending: work for this CPU's lazy klogd work item. */
#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

/*
 * Written from any context of its CPU (an NMI included), so every change
 * is atomic.
 */
DEFINE_PER_CPU(atomic_t, printk_pending);

static const char trunc_msg[] = "<truncated>";

/* ------------------------------------------------------------ storing */

/*
 * Interrupt handlers borrow whatever task they interrupted: name them by
 * their CPU instead, so a continuation from an interrupt never joins the
 * task's open line.
 */
static u32 printk_caller_id(void)
{
	if (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET))
		return 0x80000000U + raw_smp_processor_id();
	return static_cast<u32>(current->pid);
}

static void add_log_flags(enum log_flags *flags, unsigned int bits)
{
	*flags = static_cast<enum log_flags>(*flags | bits);
}

/* Takes the level and continuation marks from the prefixes; returns their length. */
extern "C" u16 parse_prefix(const char *text, int *level, enum log_flags *flags)
{
	u16 prefix_len = 0;

	while (text[0] == KERN_SOH[0]) {
		char kern_level = text[1];
		if (kern_level >= '0' && kern_level <= '7') {
			if (level && *level == LOGLEVEL_DEFAULT)
				*level = kern_level - '0';
		} else if (kern_level == 'c') {
			if (flags)
				add_log_flags(flags, LOG_CONT);
		} else {
			break;
		}
		prefix_len += 2;
		text += 2;
	}
	return prefix_len;
}

/*
 * A record that ended its line is final; an open one stays committed so
 * that the same caller may still continue it.
 */
static void commit_record(struct prb_reserved_entry *e, struct printk_info *info,
			  enum log_flags lflags)
{
	if (lflags & LOG_NEWLINE) {
		info->flags = static_cast<u8>(info->flags | LOG_NEWLINE);
		prb_final_commit(e);
	} else {
		prb_commit(e);
	}
}

/* Formats into a record's text: no trailing newline, no prefixes. */
static u16 printk_sprint(char *text, u16 size, int facility, enum log_flags *lflags,
			 const char *fmt, va_list args)
{
	u16 text_len = static_cast<u16>(vscnprintf(text, size, fmt, args));

	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		add_log_flags(lflags, LOG_NEWLINE);
	}
	if (facility == 0) {
		u16 prefix_len = parse_prefix(text, nullptr, nullptr);
		// The scan may see the newline just dropped; never move more than is left.
		if (prefix_len > text_len)
			prefix_len = text_len;
		if (prefix_len) {
			text_len = static_cast<u16>(text_len - prefix_len);
			memmove(text, text + prefix_len, text_len);
		}
	}
	return text_len;
}

/*
 * A message the ring cannot take at all still leaves a trace: its start,
 * cut to a quarter of the buffer, and the marker.
 */
static void truncate_msg(u16 *text_len, u16 *trunc_msg_len)
{
	u32 max_text_len = log_buf_len / 4;

	if (*text_len > max_text_len)
		*text_len = static_cast<u16>(max_text_len);
	*trunc_msg_len = sizeof(trunc_msg) - 1;
	if (*text_len >= *trunc_msg_len)
		*text_len = static_cast<u16>(*text_len - *trunc_msg_len);
	else
		*trunc_msg_len = 0;
}

extern "C" int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
			     const char *fmt, va_list args)
{
	// Before anything else, so the time is that of the call.
	const u32 caller_id = printk_caller_id();
	const u64 ts_nsec = local_clock();
	enum log_flags lflags = static_cast<enum log_flags>(0);
	struct prb_reserved_entry e;
	struct printk_record r;
	char prefix_buf[8];
	u16 trunc_msg_len = 0;
	u16 reserve_size;
	u16 text_len;
	va_list args2;

	// Only the length is wanted here: the real text goes straight into the record.
	va_copy(args2, args);
	int full_len = vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2) + 1;
	va_end(args2);
	reserve_size = static_cast<u16>(full_len > LOG_LINE_MAX ? LOG_LINE_MAX : full_len);
	/*
	 * A cut message has lost its newline with its tail, and it cannot grow
	 * any more: close it, so readers and consoles get it now rather than
	 * only once another message comes.
	 */
	bool cut = full_len > LOG_LINE_MAX;

	if (facility == 0)
		parse_prefix(prefix_buf, &level, &lflags);
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	// A message with device information is never continued.
	if (dev_info || cut)
		add_log_flags(&lflags, LOG_NEWLINE);

	if (lflags & LOG_CONT) {
		prb_rec_init_wr(&r, reserve_size);
		if (prb_reserve_in_last(&e, prb, &r, caller_id, LOG_LINE_MAX)) {
			text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility,
						 &lflags, fmt, args);
			r.info->text_len = static_cast<u16>(r.info->text_len + text_len);
			commit_record(&e, r.info, lflags);
			return text_len;
		}
	}

	prb_rec_init_wr(&r, reserve_size);
	if (!prb_reserve(&e, prb, &r)) {
		truncate_msg(&reserve_size, &trunc_msg_len);
		prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
		if (!prb_reserve(&e, prb, &r))
			return 0;
	}

	text_len = printk_sprint(&r.text_buf[0], reserve_size, facility, &lflags, fmt, args);
	if (trunc_msg_len) {
		memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
		add_log_flags(&lflags, LOG_NEWLINE);
	}
	r.info->text_len = static_cast<u16>(text_len + trunc_msg_len);
	r.info->facility = static_cast<u8>(facility);
	r.info->level = static_cast<u8>(level & 7);
	r.info->flags = static_cast<u8>(lflags & 0x1f);
	r.info->ts_nsec = ts_nsec;
	r.info->caller_id = caller_id;
	if (dev_info)
		memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));
	commit_record(&e, r.info, lflags);

	return text_len + trunc_msg_len;
}

/* ------------------------------------------------------------ emitting */

/*
 * Slow the boot down so that each visible line can be read (or filmed).
 * PENDING(watchdog): touch_nmi_watchdog (the soft-lockup watchdog) in the wait.
 */
static void boot_delay_msec(int level)
{
	if (boot_delay == 0 || system_state >= SYSTEM_RUNNING)
		return;
	if (suppress_message_printing(level))
		return;

	unsigned long long k = static_cast<unsigned long long>(boot_delay) * loops_per_msec;
	unsigned long timeout = jiffies + msecs_to_jiffies(static_cast<unsigned int>(boot_delay));
	// Before the tick runs (or with interrupts off) jiffies stand still,
	// and the loop count is only a guess: the architected counter runs
	// from the first instruction and bounds the wait as well. CNTFRQ_EL0
	// holds the rate in its low 32 bits; a firmware that left it 0 leaves
	// the other two bounds.
	u64 rate = read_sysreg(cntfrq_el0) & 0xffffffff;
	u64 ticks = rate * static_cast<u64>(boot_delay) / MSEC_PER_SEC;
	u64 start = arch_timer_read_counter();
	while (k) {
		k--;
		cpu_relax();
		if (time_after(jiffies, timeout))
			break;
		if (rate && arch_timer_read_counter() - start >= ticks)
			break;
	}
}

/* PENDING(watchdog): touch_nmi_watchdog (the soft-lockup watchdog) after each millisecond. */
static void printk_delay(void)
{
	int m = READ_ONCE(printk_delay_msec);

	while (m-- > 0)
		mdelay(1);
}

extern "C" int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
			    const char *fmt, va_list args)
{
	bool in_sched = false;
	unsigned long flags;

	// After a panic's last line nothing may be printed any more.
	if (unlikely(READ_ONCE(suppress_printk)))
		return 0;

	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}

	boot_delay_msec(level);
	printk_delay();

	printk_safe_enter_irqsave(flags);
	int printed_len = vprintk_store(facility, level, dev_info, fmt, args);
	printk_safe_exit_irqrestore(flags);

	// The console lock may wake a task: scheduler code leaves output to later.
	if (!in_sched) {
		if (console_trylock_spinning())
			console_unlock();
	}

	wake_up_klogd();
	return printed_len;
}

extern "C" int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

/* ------------------------------------------------------------ deferred work */

/* The lazy per-CPU work: readers to wake, output to push. */
extern "C" void wake_up_klogd_work_func(struct irq_work *)
{
	int pending = atomic_xchg(this_cpu_ptr(&printk_pending), 0);

	if (pending & PRINTK_PENDING_OUTPUT) {
		// Only if nobody else prints right now; the holder prints for us.
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait);
}

/*
 * Until the log queues its deferred work on irq_work nothing is queued: the record
 * waits in the ring for the next direct printk or console unlock, and
 * readers find it when they next look.
 */
extern "C" void wake_up_klogd(void)
{
	if (!printk_percpu_data_ready())
		return;

	preempt_disable();
	if (waitqueue_active(&log_wait)) {
		atomic_or(PRINTK_PENDING_WAKEUP, this_cpu_ptr(&printk_pending));
		// PENDING(printk-deferred): queue this CPU's lazy wake_up_klogd_work (irq_work).
	}
	preempt_enable();
}

extern "C" void defer_console_output(void)
{
	if (!printk_percpu_data_ready())
		return;

	preempt_disable();
	atomic_or(PRINTK_PENDING_OUTPUT, this_cpu_ptr(&printk_pending));
	// PENDING(printk-deferred): queue this CPU's lazy wake_up_klogd_work (irq_work).
	preempt_enable();
}

extern "C" int vprintk_deferred(const char *fmt, va_list args)
{
	int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
	defer_console_output();
	return r;
}

extern "C" int printk_deferred(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int r = vprintk_deferred(fmt, args);
	va_end(args);
	return r;
}

/* ------------------------------------------------------------ rate limits */

extern "C" int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}

extern "C" bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long elapsed = jiffies - *caller_jiffies;

	if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
		return false;
	*caller_jiffies = jiffies;
	return true;
}

/* ------------------------------------------------------------ printk CPU lock */

extern "C" void __printk_wait_on_cpu_lock(void)
{
	do {
		cpu_relax();
	} while (atomic_read(&printk_cpulock_owner) != -1);
}

extern "C" int __printk_cpu_trylock(void)
{
	int cpu = raw_smp_processor_id();
	int old = atomic_cmpxchg_acquire(&printk_cpulock_owner, -1, cpu);

	if (old == -1)
		return 1;
	// A dump that faults and dumps again must not wait for itself.
	if (old == cpu) {
		atomic_inc(&printk_cpulock_nested);
		return 1;
	}
	return 0;
}

extern "C" void __printk_cpu_unlock(void)
{
	if (atomic_read(&printk_cpulock_nested)) {
		atomic_dec(&printk_cpulock_nested);
		return;
	}
	// Everything the dump printed is ordered before the next owner's lines.
	atomic_set_release(&printk_cpulock_owner, -1);
}
