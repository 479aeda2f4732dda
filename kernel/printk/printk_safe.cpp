/*
 * printk from places where the console path must not be entered: inside
 * the log's own locks (printk-safe sections) and in NMI. Such messages are
 * appended to a per-CPU buffer and stored in the ring later, by a flush
 * that runs where printing is safe again.
 */
#include "internal.h"
#include <asm/barrier.h>
#include <tovek/cpumask.h>
#include <tovek/kernel.h>
#include <tovek/preempt.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

DEFINE_PER_CPU(int, printk_context);
DEFINE_PER_CPU(struct printk_safe_seq_buf, nmi_print_seq);
DEFINE_PER_CPU(struct printk_safe_seq_buf, safe_print_seq);

extern "C" {
bool __printk_percpu_data_ready;

/* One flusher at a time, so that lines of different CPUs are not mixed. */
DEFINE_RAW_SPINLOCK(safe_read_lock);
}

extern "C" bool printk_percpu_data_ready(void)
{
	return __printk_percpu_data_ready;
}

/* This CPU's context word; NMI entry changes it under everyone else. */
static atomic_t *this_printk_context(void)
{
	static_assert(sizeof(atomic_t) == sizeof(int));
	return reinterpret_cast<atomic_t *>(this_cpu_ptr(&printk_context));
}

static int printk_context_read(void)
{
	return atomic_read(this_printk_context());
}

extern "C" void __printk_safe_enter(void)
{
	atomic_inc(this_printk_context());
}

extern "C" void __printk_safe_exit(void)
{
	atomic_dec(this_printk_context());
}

extern "C" void printk_nmi_enter(void)
{
	atomic_or(static_cast<int>(PRINTK_NMI_CONTEXT_MASK), this_printk_context());
}

extern "C" void printk_nmi_exit(void)
{
	atomic_andnot(static_cast<int>(PRINTK_NMI_CONTEXT_MASK), this_printk_context());
}

/* Long dumps from NMI go straight to the ring; the NMI buffer would overflow. */
extern "C" void printk_nmi_direct_enter(void)
{
	if (printk_context_read() & static_cast<int>(PRINTK_NMI_CONTEXT_MASK))
		atomic_or(PRINTK_NMI_DIRECT_CONTEXT_MASK, this_printk_context());
}

extern "C" void printk_nmi_direct_exit(void)
{
	atomic_andnot(PRINTK_NMI_DIRECT_CONTEXT_MASK, this_printk_context());
}

static void queue_flush_work(struct printk_safe_seq_buf *s)
{
	// PENDING(printk-deferred): irq_work_queue(&s->work). Per-CPU data is not marked
	// ready before the log's deferred work goes through irq_work; until
	// then vprintk flushes after the next direct message.
	(void)s;
}

/*
 * Appends to the buffer without a lock: a flush on another CPU may empty
 * it at any time, which the exchange on len detects.
 */
static int printk_safe_log_store(struct printk_safe_seq_buf *s, const char *fmt, va_list args)
{
	va_list ap;
	int add;

	for (;;) {
		int len = atomic_read(&s->len);

		// Full but for the terminating zero.
		if (len >= static_cast<int>(sizeof(s->buffer)) - 1) {
			atomic_inc(&s->message_lost);
			queue_flush_work(s);
			return 0;
		}
		// The flush that emptied the buffer must be complete before reuse.
		if (!len)
			smp_rmb();

		va_copy(ap, args);
		add = vscnprintf(reinterpret_cast<char *>(s->buffer) + len, sizeof(s->buffer) - len, fmt, ap);
		va_end(ap);
		if (!add)
			return 0;

		if (atomic_cmpxchg(&s->len, len, len + add) == len)
			break;
		// Flushed meanwhile: write the text again at the new end.
	}
	queue_flush_work(s);
	return add;
}

static void printk_safe_flush_line(const char *text, int len)
{
	printk_deferred("%.*s", len, text);
}

/* A level or continuation prefix: SOH and a digit or "c". */
static bool at_level_prefix(const char *c)
{
	return c[0] == KERN_SOH[0] && ((c[1] >= '0' && c[1] <= '7') || c[1] == 'c');
}

/*
 * One printk_deferred per line: a newline ends a line, prefixes at the
 * start of a line stay with it, and a prefix inside a line starts a new
 * one. A partial last line is closed with a continuation newline.
 */
static int printk_safe_flush_buffer(const char *start, int len)
{
	const char *c = start;
	const char *end = start + len;
	bool header = true;

	while (c < end) {
		if (*c == '\n') {
			printk_safe_flush_line(start, static_cast<int>(c - start + 1));
			start = ++c;
			header = true;
			continue;
		}
		if (c + 1 < end && at_level_prefix(c)) {
			if (header) {
				c += 2;
				continue;
			}
			printk_safe_flush_line(start, static_cast<int>(c - start));
			start = c;
			c += 2;
			header = true;
			continue;
		}
		header = false;
		c++;
	}

	if (start < end && !header) {
		static const char newline[] = KERN_CONT "\n";

		printk_safe_flush_line(start, static_cast<int>(end - start));
		printk_safe_flush_line(newline, static_cast<int>(strlen(newline)));
	}
	return len;
}

static void report_message_lost(struct printk_safe_seq_buf *s)
{
	int lost = atomic_xchg(&s->message_lost, 0);

	if (lost)
		printk_deferred("Lost %d message(s)!\n", lost);
}

/* The buffer's flush work; also called directly. */
static void __printk_safe_flush(struct printk_safe_work *work)
{
	struct printk_safe_seq_buf *s = container_of(work, struct printk_safe_seq_buf, work);
	unsigned long flags;
	int printed = 0;
	int len;

	// A printk from inside the flush must land in a buffer: taken directly,
	// the flush after it would wait for the lock this CPU holds.
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&safe_read_lock);
	for (;;) {
		len = atomic_read(&s->len);
		// Writers only add to len and only this lock holder clears it.
		if ((printed && printed >= len) || len > static_cast<int>(sizeof(s->buffer))) {
			static const char msg[] = "printk_safe_flush: internal error\n";

			printk_safe_flush_line(msg, static_cast<int>(strlen(msg)));
			// Empty it for good: a bad len left behind would refuse every
			// later message.
			atomic_set(&s->len, 0);
			break;
		}
		if (!len)
			break;

		// The text must be read after len.
		smp_rmb();
		printed += printk_safe_flush_buffer(reinterpret_cast<const char *>(s->buffer) + printed,
						    len - printed);

		if (atomic_cmpxchg(&s->len, len, 0) == len)
			break;
		// A writer added text meanwhile: print the rest too.
	}
	report_message_lost(s);
	raw_spin_unlock(&safe_read_lock);
	printk_safe_exit_irqrestore(flags);
}

extern "C" void printk_safe_flush(void)
{
	unsigned int cpu;

	for_each_cpu(cpu, cpu_possible_mask) {
		__printk_safe_flush(&per_cpu(nmi_print_seq, cpu).work);
		__printk_safe_flush(&per_cpu(safe_print_seq, cpu).work);
	}
}

/*
 * The lock may be held by a CPU that stopped for the panic; take it over
 * only when no other CPU runs that could still be using the buffers.
 */
extern "C" void printk_safe_flush_on_panic(void)
{
	if (raw_spin_is_locked(&safe_read_lock)) {
		if (cpumask_weight(cpu_online_mask) > 1)
			return;
		// PENDING(lockdep): debug_locks_off (lock debugging), so that forcing the
		// lock free is not reported as a locking bug.
		raw_spin_lock_init(&safe_read_lock);
	}
	printk_safe_flush();
}

extern "C" void printk_safe_init(void)
{
	unsigned int cpu;

	for_each_cpu(cpu, cpu_possible_mask) {
		per_cpu(nmi_print_seq, cpu).work.func = __printk_safe_flush;
		per_cpu(safe_print_seq, cpu).work.func = __printk_safe_flush;
	}
	// What was stored before now reaches the ring.
	printk_safe_flush();
}

/*
 * PENDING(printk-deferred): the flush irq_work. Until it is queued, text that waits in this
 * CPU's buffers is stored after the next message printed where that is
 * safe, as the work would do on the next interrupt.
 */
static void flush_if_pending(struct printk_safe_seq_buf *s)
{
	if (atomic_read(&s->len) || atomic_read(&s->message_lost))
		__printk_safe_flush(&s->work);
}

static void flush_this_cpu_if_pending(void)
{
	flush_if_pending(this_cpu_ptr(&nmi_print_seq));
	flush_if_pending(this_cpu_ptr(&safe_print_seq));
}

extern "C" int vprintk(const char *fmt, va_list args)
{
	int ctx = printk_context_read();

	// PENDING(kgdb): kdb routing (kdb_trap_printk, kdb's printing CPU and
	// vkdb_printf), once the debugger exists.

	if (ctx & PRINTK_NMI_DIRECT_CONTEXT_MASK) {
		unsigned long flags;
		int len;

		printk_safe_enter_irqsave(flags);
		len = vprintk_store(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
		printk_safe_exit_irqrestore(flags);
		defer_console_output();
		return len;
	}

	if (ctx & static_cast<int>(PRINTK_NMI_CONTEXT_MASK))
		return printk_safe_log_store(this_cpu_ptr(&nmi_print_seq), fmt, args);

	if (ctx & PRINTK_SAFE_CONTEXT_MASK)
		return printk_safe_log_store(this_cpu_ptr(&safe_print_seq), fmt, args);

	int len = vprintk_default(fmt, args);
	if (!in_nmi())
		flush_this_cpu_if_pending();
	return len;
}
