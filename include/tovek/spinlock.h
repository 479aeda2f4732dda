/*
 * Spinlocks and reader-writer spinlocks. Taking one never changes the
 * preemption count (the kernel is not preempted involuntarily); callers
 * that share a lock with an interrupt handler take it with interrupts
 * masked.
 */
#pragma once

#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <tovek/qrwlock.h>
#include <tovek/qspinlock.h>
#include <tovek/spinlock_types.h>
#include <asm/irqflags.h>

#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)

extern "C" {
/* The two lock functions that are not inline: they take the lock or fail, never wait. */
int _raw_read_trylock(rwlock_t *lock);
int _raw_write_trylock(rwlock_t *lock);
/* True for an address inside the lock functions' text. */
int in_lock_functions(unsigned long addr);
extern char __lock_text_start[], __lock_text_end[];

/* Decrement; only when the count reaches 0 return 1, and with the lock taken. */
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) __cond_acquires(true, lock);
int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
	__cond_acquires(true, lock);
}

/* ------------------------------------------------------------ raw spinlocks */

/*
 * The primitives are where a lock is taken and dropped, so the analysis
 * takes their word for it: each body works on the lock word, or on the
 * embedded lock, which is the same lock under another name.
 */
#define __lock_primitive __no_lock_check("a lock primitive: it is the acquire or release it declares")

static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock)
{
	atomic_set(&lock->raw_lock.val, 0);
}

static __always_inline void raw_spin_lock(raw_spinlock_t *lock) __acquires(lock) __lock_primitive
{
	qspin_take(&lock->raw_lock);
}

static __always_inline bool raw_spin_trylock(raw_spinlock_t *lock) __cond_acquires(true, lock) __lock_primitive
{
	return qspin_try_take(&lock->raw_lock);
}

static __always_inline void raw_spin_unlock(raw_spinlock_t *lock) __releases(lock) __lock_primitive
{
	qspin_drop(&lock->raw_lock);
}

static __always_inline bool raw_spin_is_locked(raw_spinlock_t *lock)
{
	return qspin_is_locked(&lock->raw_lock);
}

static __always_inline void raw_spin_lock_irq(raw_spinlock_t *lock) __acquires(lock) __lock_primitive
{
	arch_local_irq_disable();
	raw_spin_lock(lock);
}

static __always_inline void raw_spin_unlock_irq(raw_spinlock_t *lock) __releases(lock) __lock_primitive
{
	raw_spin_unlock(lock);
	arch_local_irq_enable();
}

static __always_inline unsigned long __raw_spin_lock_irqsave(raw_spinlock_t *lock) __acquires(lock)
	__lock_primitive
{
	unsigned long flags = arch_local_irq_save();
	raw_spin_lock(lock);
	return flags;
}
#define raw_spin_lock_irqsave(lock, flags) do { (flags) = __raw_spin_lock_irqsave(lock); } while (0)

static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
	__releases(lock) __lock_primitive
{
	raw_spin_unlock(lock);
	arch_local_irq_restore(flags);
}

/*
 * Tells the analysis that the caller holds the lock, where the code cannot
 * show it (a lock taken through another name for the same object); warns
 * when it does not.
 */
static __always_inline void raw_spin_assert_held(raw_spinlock_t *lock) __asserts_held(lock)
{
	WARN_ON_ONCE(!raw_spin_is_locked(lock));
}

/* ---------------------------------------------------------------- spinlocks */

static __always_inline void spin_lock_init(spinlock_t *lock)
{
	raw_spin_lock_init(&lock->rlock);
}

static __always_inline void spin_lock(spinlock_t *lock) __acquires(lock) __lock_primitive
{
	raw_spin_lock(&lock->rlock);
}

static __always_inline bool spin_trylock(spinlock_t *lock) __cond_acquires(true, lock) __lock_primitive
{
	return raw_spin_trylock(&lock->rlock);
}

static __always_inline void spin_unlock(spinlock_t *lock) __releases(lock) __lock_primitive
{
	raw_spin_unlock(&lock->rlock);
}

static __always_inline bool spin_is_locked(spinlock_t *lock)
{
	return raw_spin_is_locked(&lock->rlock);
}

static __always_inline void spin_lock_irq(spinlock_t *lock) __acquires(lock) __lock_primitive
{
	raw_spin_lock_irq(&lock->rlock);
}

static __always_inline void spin_unlock_irq(spinlock_t *lock) __releases(lock) __lock_primitive
{
	raw_spin_unlock_irq(&lock->rlock);
}

static __always_inline unsigned long __spin_lock_irqsave(spinlock_t *lock) __acquires(lock) __lock_primitive
{
	return __raw_spin_lock_irqsave(&lock->rlock);
}
#define spin_lock_irqsave(lock, flags) do { (flags) = __spin_lock_irqsave(lock); } while (0)

static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
	__releases(lock) __lock_primitive
{
	raw_spin_unlock_irqrestore(&lock->rlock, flags);
}

static __always_inline void spin_assert_held(spinlock_t *lock) __asserts_held(lock)
{
	WARN_ON_ONCE(!spin_is_locked(lock));
}

/* --------------------------------------------------- reader-writer spinlocks */

static __always_inline void rwlock_init(rwlock_t *lock)
{
	atomic_set(&lock->raw_lock.cnts, 0);
	atomic_set(&lock->raw_lock.wait_lock.val, 0);
}

static __always_inline void read_lock(rwlock_t *lock) __acquires_shared(lock) __lock_primitive
{
	qrw_read_take(&lock->raw_lock);
}

static __always_inline void read_unlock(rwlock_t *lock) __releases_shared(lock) __lock_primitive
{
	qrw_read_drop(&lock->raw_lock);
}

static __always_inline void write_lock(rwlock_t *lock) __acquires(lock) __lock_primitive
{
	qrw_write_take(&lock->raw_lock);
}

static __always_inline void write_unlock(rwlock_t *lock) __releases(lock) __lock_primitive
{
	qrw_write_drop(&lock->raw_lock);
}

static __always_inline bool read_trylock(rwlock_t *lock) __cond_acquires_shared(true, lock) __lock_primitive
{
	return _raw_read_trylock(lock);
}

static __always_inline bool write_trylock(rwlock_t *lock) __cond_acquires(true, lock) __lock_primitive
{
	return _raw_write_trylock(lock);
}

static __always_inline void read_lock_irq(rwlock_t *lock) __acquires_shared(lock) __lock_primitive
{
	arch_local_irq_disable();
	read_lock(lock);
}

static __always_inline void read_unlock_irq(rwlock_t *lock) __releases_shared(lock) __lock_primitive
{
	read_unlock(lock);
	arch_local_irq_enable();
}

static __always_inline void write_lock_irq(rwlock_t *lock) __acquires(lock) __lock_primitive
{
	arch_local_irq_disable();
	write_lock(lock);
}

static __always_inline void write_unlock_irq(rwlock_t *lock) __releases(lock) __lock_primitive
{
	write_unlock(lock);
	arch_local_irq_enable();
}

static __always_inline unsigned long __read_lock_irqsave(rwlock_t *lock) __acquires_shared(lock) __lock_primitive
{
	unsigned long flags = arch_local_irq_save();
	read_lock(lock);
	return flags;
}

static __always_inline unsigned long __write_lock_irqsave(rwlock_t *lock) __acquires(lock) __lock_primitive
{
	unsigned long flags = arch_local_irq_save();
	write_lock(lock);
	return flags;
}
#define read_lock_irqsave(lock, flags) do { (flags) = __read_lock_irqsave(lock); } while (0)
#define write_lock_irqsave(lock, flags) do { (flags) = __write_lock_irqsave(lock); } while (0)

static __always_inline void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
	__releases_shared(lock) __lock_primitive
{
	read_unlock(lock);
	arch_local_irq_restore(flags);
}

static __always_inline void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
	__releases(lock) __lock_primitive
{
	write_unlock(lock);
	arch_local_irq_restore(flags);
}

/* ------------------------------------------------------------ dec-and-lock */

#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) \
	_atomic_dec_and_lock_irqsave((atomic), (lock), &(flags))

/* ----------------------------------------------------------- scoped guards */

/* Holds a lock for exactly the guard's scope. */
template <typename Lock, void (*acquire)(Lock *), void (*release)(Lock *)>
class __scoped_capability lock_scope_guard {
public:
	explicit lock_scope_guard(Lock *lock) __acquires(lock) __lock_primitive : lock_(lock) { acquire(lock_); }
	~lock_scope_guard() __releases_scope() __lock_primitive { release(lock_); }
	lock_scope_guard(const lock_scope_guard &) = delete;
	lock_scope_guard &operator=(const lock_scope_guard &) = delete;

private:
	Lock *lock_;
};

/* The same for the shared (reader) side of a lock. */
template <typename Lock, void (*acquire)(Lock *), void (*release)(Lock *)>
class __scoped_capability shared_lock_scope_guard {
public:
	explicit shared_lock_scope_guard(Lock *lock) __acquires_shared(lock) __lock_primitive : lock_(lock)
	{
		acquire(lock_);
	}
	~shared_lock_scope_guard() __releases_scope() __lock_primitive { release(lock_); }
	shared_lock_scope_guard(const shared_lock_scope_guard &) = delete;
	shared_lock_scope_guard &operator=(const shared_lock_scope_guard &) = delete;

private:
	Lock *lock_;
};

using raw_spin_guard = lock_scope_guard<raw_spinlock_t, raw_spin_lock, raw_spin_unlock>;
using spin_guard = lock_scope_guard<spinlock_t, spin_lock, spin_unlock>;
using spin_irq_guard = lock_scope_guard<spinlock_t, spin_lock_irq, spin_unlock_irq>;
using read_guard = shared_lock_scope_guard<rwlock_t, read_lock, read_unlock>;
using write_guard = lock_scope_guard<rwlock_t, write_lock, write_unlock>;

/* Holds a lock with interrupts masked for the guard's scope, then restores them. */
template <typename Lock, void (*acquire)(Lock *), void (*release)(Lock *)>
class __scoped_capability lock_irqsave_scope_guard {
public:
	explicit lock_irqsave_scope_guard(Lock *lock) __acquires(lock) __lock_primitive : lock_(lock)
	{
		flags_ = arch_local_irq_save();
		acquire(lock_);
	}
	~lock_irqsave_scope_guard() __releases_scope() __lock_primitive
	{
		release(lock_);
		arch_local_irq_restore(flags_);
	}
	lock_irqsave_scope_guard(const lock_irqsave_scope_guard &) = delete;
	lock_irqsave_scope_guard &operator=(const lock_irqsave_scope_guard &) = delete;

private:
	Lock *lock_;
	unsigned long flags_;
};

template <typename Lock, void (*acquire)(Lock *), void (*release)(Lock *)>
class __scoped_capability shared_lock_irqsave_scope_guard {
public:
	explicit shared_lock_irqsave_scope_guard(Lock *lock) __acquires_shared(lock) __lock_primitive : lock_(lock)
	{
		flags_ = arch_local_irq_save();
		acquire(lock_);
	}
	~shared_lock_irqsave_scope_guard() __releases_scope() __lock_primitive
	{
		release(lock_);
		arch_local_irq_restore(flags_);
	}
	shared_lock_irqsave_scope_guard(const shared_lock_irqsave_scope_guard &) = delete;
	shared_lock_irqsave_scope_guard &operator=(const shared_lock_irqsave_scope_guard &) = delete;

private:
	Lock *lock_;
	unsigned long flags_;
};

using raw_spin_lock_irqsave_guard =
	lock_irqsave_scope_guard<raw_spinlock_t, raw_spin_lock, raw_spin_unlock>;
using spin_irqsave_guard = lock_irqsave_scope_guard<spinlock_t, spin_lock, spin_unlock>;
using read_irqsave_guard = shared_lock_irqsave_scope_guard<rwlock_t, read_lock, read_unlock>;
using write_irqsave_guard = lock_irqsave_scope_guard<rwlock_t, write_lock, write_unlock>;
