/*
 * Wait bits and wait variables: a waiter hashes the word and bit (or the
 * variable's address) to one of 256 shared queues; the key test in the
 * wake callback sorts out the collisions.
 */
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/sched.h>
#include <tovek/wait_bit.h>
#include <asm/bitops.h>

static struct wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

static constexpr u64 GOLDEN_RATIO_64 = 0x61C8864680B583EBull;

static inline unsigned int hash_64(u64 val, unsigned int bits)
{
	return static_cast<unsigned int>((val * GOLDEN_RATIO_64) >> (64 - bits));
}

extern "C" {

struct wait_queue_head *bit_waitqueue(void *word, int bit)
{
	u64 val = (reinterpret_cast<u64>(word) << 6) | static_cast<u64>(static_cast<s64>(bit));
	return &bit_wait_table[hash_64(val, WAIT_TABLE_BITS)];
}

struct wait_queue_head *__var_waitqueue(void *p)
{
	return &bit_wait_table[hash_64(reinterpret_cast<u64>(p), WAIT_TABLE_BITS)];
}

int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	auto *key = static_cast<struct wait_bit_key *>(arg);
	auto *wait_bit = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);
	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, static_cast<unsigned long *>(key->flags)))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	auto *key = static_cast<struct wait_bit_key *>(arg);
	auto *wbq_entry = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);
	if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit)
{
	struct wait_bit_key key = { word, bit, 0 };
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TSTATE_NORMAL, 1, &key);
}

/* No barrier of its own: the caller orders its clearing of the bit before it. */
void wake_up_bit(void *word, int bit)
{
	__wake_up_bit(bit_waitqueue(word, bit), word, bit);
}

void wake_up_var(void *var)
{
	__wake_up_bit(__var_waitqueue(var), var, -1);
}

void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	wbq_entry->key = { var, -1, 0 };
	wbq_entry->wq_entry.flags = static_cast<unsigned int>(flags);
	wbq_entry->wq_entry.private_ = current;
	wbq_entry->wq_entry.func = var_wake_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

static bool key_bit_set(const struct wait_bit_key *key)
{
	return test_bit(key->bit_nr, static_cast<unsigned long *>(key->flags));
}

static bool key_bit_set_acquire(const struct wait_bit_key *key)
{
	auto *word = static_cast<unsigned long *>(key->flags) + key->bit_nr / BITS_PER_LONG;
	return (smp_load_acquire(word) >> (key->bit_nr % BITS_PER_LONG)) & 1;
}

int __sched __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
			  wait_bit_action_f *action, unsigned int mode)
{
	int ret = 0;
	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, static_cast<int>(mode));
		if (key_bit_set(&wbq_entry->key))
			ret = (*action)(&wbq_entry->key, static_cast<int>(mode));
	} while (key_bit_set_acquire(&wbq_entry->key) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

/* Ends with the bit set by this caller, one exclusive waiter handed it at a time. */
int __sched __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
			       wait_bit_action_f *action, unsigned int mode)
{
	int ret = 0;
	for (;;) {
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, static_cast<int>(mode));
		if (key_bit_set(&wbq_entry->key)) {
			ret = action(&wbq_entry->key, static_cast<int>(mode));
			// An error ends the wait, but this caller may still win the bit below.
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		if (!test_and_set_bit(wbq_entry->key.bit_nr, static_cast<unsigned long *>(wbq_entry->key.flags))) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		} else if (ret) {
			return ret;
		}
	}
}

static void init_bit_entry(struct wait_bit_queue_entry *e, void *word, int bit)
{
	e->key = { word, bit, 0 };
	e->wq_entry.flags = 0;
	e->wq_entry.private_ = current;
	e->wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&e->wq_entry.entry);
}

int __sched out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct wait_bit_queue_entry e;
	init_bit_entry(&e, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

int __sched out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
					    unsigned long timeout)
{
	struct wait_bit_queue_entry e;
	init_bit_entry(&e, word, bit);
	e.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

int __sched out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	struct wait_bit_queue_entry e;
	init_bit_entry(&e, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &e, action, mode);
}

static int signal_result(unsigned int mode)
{
	return signal_pending_state(mode, current) ? -EINTR : 0;
}

int __sched bit_wait(struct wait_bit_key *, int mode)
{
	schedule();
	return signal_result(static_cast<unsigned int>(mode));
}

int __sched bit_wait_io(struct wait_bit_key *, int mode)
{
	io_schedule();
	return signal_result(static_cast<unsigned int>(mode));
}

int __sched bit_wait_timeout(struct wait_bit_key *key, int mode)
{
	unsigned long now = jiffies;
	if (static_cast<long>(now - key->timeout) >= 0)
		return -EAGAIN;
	schedule_timeout(static_cast<long>(key->timeout - now));
	return signal_result(static_cast<unsigned int>(mode));
}

int __sched bit_wait_io_timeout(struct wait_bit_key *key, int mode)
{
	unsigned long now = jiffies;
	if (static_cast<long>(now - key->timeout) >= 0)
		return -EAGAIN;
	io_schedule_timeout(static_cast<long>(key->timeout - now));
	return signal_result(static_cast<unsigned int>(mode));
}

void __init wait_bit_init(void)
{
	for (auto &q : bit_wait_table)
		init_waitqueue_head(&q);
}

} // extern "C"
