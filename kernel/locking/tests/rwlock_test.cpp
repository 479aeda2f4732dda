/*
 * Queued reader-writer locks on one CPU: the count word on every fast
 * path, trylocks that never wait, and readers in interrupt context that
 * pass a merely waiting writer; then readers and writers on four CPUs.
 */
#include <tovek/ktest.h>
#include <tovek/preempt.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <asm/processor.h>
#include "lock_stress.h"

namespace {

u32 cnts(rwlock_t *lock)
{
	return static_cast<u32>(atomic_read(&lock->raw_lock.cnts));
}

u32 wait_word(rwlock_t *lock)
{
	return static_cast<u32>(atomic_read(&lock->raw_lock.wait_lock.val));
}

} // namespace

KTEST(rwlock, readers_count_from_bit_nine_and_exclude_writers)
	__no_lock_check("takes the read side recursively and checks the trylocks' results through EXPECT")
{
	DEFINE_RWLOCK(lock);

	read_lock(&lock);
	read_lock(&lock);
	EXPECT_EQ(cnts(&lock), 2 * _QR_BIAS);
	// One reader is enough to refuse a writer, without waiting.
	EXPECT_FALSE(write_trylock(&lock));
	EXPECT_EQ(cnts(&lock), 2 * _QR_BIAS);
	read_unlock(&lock);
	EXPECT_FALSE(write_trylock(&lock));
	read_unlock(&lock);
	EXPECT_EQ(cnts(&lock), 0u);

	write_lock(&lock);
	EXPECT_EQ(cnts(&lock), _QW_LOCKED);
	EXPECT_FALSE(read_trylock(&lock));
	EXPECT_FALSE(write_trylock(&lock));
	EXPECT_EQ(cnts(&lock), _QW_LOCKED);
	write_unlock(&lock);
	EXPECT_EQ(cnts(&lock), 0u);

	EXPECT_TRUE(read_trylock(&lock));
	EXPECT_EQ(cnts(&lock), _QR_BIAS);
	EXPECT_TRUE(read_trylock(&lock));
	read_unlock(&lock);
	read_unlock(&lock);
	EXPECT_TRUE(write_trylock(&lock));
	EXPECT_EQ(cnts(&lock), _QW_LOCKED);
	write_unlock(&lock);
	EXPECT_EQ(wait_word(&lock), 0u);
}

KTEST(rwlock, read_trylock_with_a_writer_waiting_leaves_the_count)
{
	DEFINE_RWLOCK(lock);

	atomic_set(&lock.raw_lock.cnts, static_cast<int>(_QW_WAITING));
	EXPECT_FALSE(read_trylock(&lock));
	EXPECT_EQ(cnts(&lock), _QW_WAITING);
	EXPECT_FALSE(write_trylock(&lock));
	EXPECT_EQ(cnts(&lock), _QW_WAITING);

	// Readers already in, writer waiting behind them.
	atomic_set(&lock.raw_lock.cnts, static_cast<int>(_QW_WAITING + 3 * _QR_BIAS));
	EXPECT_FALSE(read_trylock(&lock));
	EXPECT_EQ(cnts(&lock), _QW_WAITING + 3 * _QR_BIAS);
}

/* The nesting a reader may be in: each must pass a waiting writer. */
static const struct { const char *context; u32 offset; } interrupt_contexts[] = {
	{ "softirq", SOFTIRQ_OFFSET },
	{ "hardirq", HARDIRQ_OFFSET },
	{ "nmi", NMI_OFFSET },
	{ "hardirq over softirq", HARDIRQ_OFFSET + SOFTIRQ_OFFSET },
};

KTEST_TABLE(rwlock, interrupt_reader_passes_a_waiting_writer, interrupt_contexts, c)
{
	DEFINE_RWLOCK(lock);
	unsigned long flags;

	// A writer waits (bit 8) and holds wait_lock, as it does while it
	// waits for readers to leave: a task reader would queue behind it.
	atomic_set(&lock.raw_lock.cnts, static_cast<int>(_QW_WAITING));
	atomic_set(&lock.raw_lock.wait_lock.val, static_cast<int>(_Q_LOCKED_VAL));

	local_irq_save(flags);
	__preempt_count_add(c.offset);
	read_lock(&lock);
	__preempt_count_sub(c.offset);
	local_irq_restore(flags);

	EXPECT_EQ(cnts(&lock), _QW_WAITING + _QR_BIAS);
	EXPECT_EQ(wait_word(&lock), _Q_LOCKED_VAL);
	read_unlock(&lock);
	EXPECT_EQ(cnts(&lock), _QW_WAITING);
}

KTEST(rwlock, task_reader_slow_path_keeps_one_bias)
	__no_lock_check("takes the lock by calling its slow path on the lock word directly")
{
	DEFINE_RWLOCK(lock);

	// The fast path added our bias and saw a writer that has left since.
	atomic_set(&lock.raw_lock.cnts, static_cast<int>(_QR_BIAS));
	queued_read_lock_slowpath(&lock.raw_lock);
	EXPECT_EQ(cnts(&lock), _QR_BIAS);
	EXPECT_EQ(wait_word(&lock), 0u);
	read_unlock(&lock);
	EXPECT_EQ(cnts(&lock), 0u);
}

KTEST(rwlock, writer_slow_path_on_a_free_lock)
	__no_lock_check("takes the lock by calling its slow path on the lock word directly")
{
	DEFINE_RWLOCK(lock);

	queued_write_lock_slowpath(&lock.raw_lock);
	EXPECT_EQ(cnts(&lock), _QW_LOCKED);
	EXPECT_EQ(wait_word(&lock), 0u);
	write_unlock(&lock);
	EXPECT_EQ(cnts(&lock), 0u);
}

/* The interrupt-masking ways to hold the lock, and the count each leaves while held. */
static const struct {
	const char *form;
	void (*take)(rwlock_t *lock, unsigned long *flags);
	void (*drop)(rwlock_t *lock, unsigned long flags);
	u32 held;
} irq_forms[] = {
	{ "read_lock_irqsave", [](rwlock_t *l, unsigned long *f) __acquires_shared(l) { read_lock_irqsave(l, *f); },
	  [](rwlock_t *l, unsigned long f) __releases_shared(l) { read_unlock_irqrestore(l, f); }, _QR_BIAS },
	{ "write_lock_irqsave", [](rwlock_t *l, unsigned long *f) __acquires(l) { write_lock_irqsave(l, *f); },
	  [](rwlock_t *l, unsigned long f) __releases(l) { write_unlock_irqrestore(l, f); }, _QW_LOCKED },
	{ "read_lock_irq", [](rwlock_t *l, unsigned long *) __acquires_shared(l) { read_lock_irq(l); },
	  [](rwlock_t *l, unsigned long) __releases_shared(l) { read_unlock_irq(l); }, _QR_BIAS },
	{ "write_lock_irq", [](rwlock_t *l, unsigned long *) __acquires(l) { write_lock_irq(l); },
	  [](rwlock_t *l, unsigned long) __releases(l) { write_unlock_irq(l); }, _QW_LOCKED },
};

KTEST_TABLE(rwlock, irq_forms_mask_and_restore, irq_forms, c)
{
	DEFINE_RWLOCK(lock);
	unsigned long outer, flags = 0;

	local_irq_save(outer);
	local_irq_enable();
	c.take(&lock, &flags);
	EXPECT_TRUE(irqs_disabled());
	EXPECT_EQ(cnts(&lock), c.held);
	c.drop(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(cnts(&lock), 0u);
	local_irq_restore(outer);
}

KTEST(rwlock, guards_hold_for_their_scope)
{
	DEFINE_RWLOCK(lock);
	unsigned long outer;

	local_irq_save(outer);
	local_irq_enable();
	{
		write_irqsave_guard g(&lock);
		EXPECT_TRUE(irqs_disabled());
		EXPECT_EQ(cnts(&lock), _QW_LOCKED);
	}
	EXPECT_FALSE(irqs_disabled());
	{
		read_guard g(&lock);
		EXPECT_EQ(cnts(&lock), _QR_BIAS);
	}
	EXPECT_EQ(cnts(&lock), 0u);
	local_irq_restore(outer);
}

namespace {

/*
 * Two CPUs write every other round, two read: a writer bumps two
 * counters apart, so a reader let in beside it sees them differ. The
 * holders note readers sharing the lock and a writer waiting for it.
 */
struct cpu_stress {
	struct lock_stress run;
	rwlock_t lock;
	unsigned long first;
	unsigned long second;
	int writers_inside;
	int readers_inside;
	int bad;
	int shared;
	int seen_waiting_writer;

	void write()
	{
		write_lock(&lock);
		if (writers_inside++ || READ_ONCE(readers_inside))
			bad++;
		WRITE_ONCE(first, first + 1);
		for (int i = 0; i < 20; i++)
			cpu_relax();
		WRITE_ONCE(second, second + 1);
		writers_inside--;
		write_unlock(&lock);
	}

	void read()
	{
		read_lock(&lock);
		int readers = __atomic_add_fetch(&readers_inside, 1, __ATOMIC_RELAXED);
		if (READ_ONCE(writers_inside))
			__atomic_fetch_add(&bad, 1, __ATOMIC_RELAXED);
		unsigned long a = READ_ONCE(first);
		for (int i = 0; i < 100 && READ_ONCE(readers_inside) == 1; i++)
			cpu_relax();
		if (readers > 1 || READ_ONCE(readers_inside) > 1)
			WRITE_ONCE(shared, 1);
		if (cnts(&lock) & _QW_WAITING)
			WRITE_ONCE(seen_waiting_writer, 1);
		if (READ_ONCE(second) != a)
			__atomic_fetch_add(&bad, 1, __ATOMIC_RELAXED);
		__atomic_sub_fetch(&readers_inside, 1, __ATOMIC_RELAXED);
		read_unlock(&lock);
	}

	/* Counts the writes. */
	bool round(unsigned int me, unsigned long round)
	{
		bool writer = me < 2 && round % 2 == me;
		if (writer)
			write();
		else
			read();
		return writer;
	}
	bool seen_all() const { return READ_ONCE(shared) && READ_ONCE(seen_waiting_writer); }
} cpu_stress;

} // namespace

KTEST(rwlock, readers_and_writers_on_four_cpus_keep_the_lock_rules)
{
	struct cpu_stress *s = &cpu_stress;
	memset(s, 0, sizeof(*s));
	rwlock_init(&s->lock);
	if (!lock_stress_run<cpu_stress>(t, 2000))
		return;

	EXPECT_EQ(s->first, s->run.total());
	EXPECT_EQ(s->second, s->run.total());
	EXPECT_EQ(s->bad, 0);
	EXPECT_TRUE(s->shared);
	EXPECT_TRUE(s->seen_waiting_writer);
	EXPECT_LT(local_clock(), s->run.deadline);
	EXPECT_EQ(cnts(&s->lock), 0u);
	EXPECT_EQ(wait_word(&s->lock), 0u);
}
