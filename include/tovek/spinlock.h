/*
 * Spinlocks as the exception paths need them: a test-and-set lock with
 * acquire/release ordering, and the forms that also mask interrupts.
 * PENDING: queued spinlocks and reader-writer spinlocks (with lock
 * debugging); callers keep these names.
 */
#pragma once

#include <tovek/compiler.h>
#include <asm/irqflags.h>

typedef struct raw_spinlock {
	u32 locked;
} raw_spinlock_t;

typedef raw_spinlock_t spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { 0 }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name) spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)

static inline void raw_spin_lock(raw_spinlock_t *lock)
{
	while (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED))
			asm volatile("yield" : : : "memory");
}

static inline bool raw_spin_trylock(raw_spinlock_t *lock)
{
	return !__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE);
}

static inline void raw_spin_unlock(raw_spinlock_t *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

#define raw_spin_lock_irqsave(lock, flags) \
	do { flags = arch_local_irq_save(); raw_spin_lock(lock); } while (0)

static inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	raw_spin_unlock(lock);
	arch_local_irq_restore(flags);
}

#define spin_lock raw_spin_lock
#define spin_unlock raw_spin_unlock
#define spin_lock_irqsave raw_spin_lock_irqsave
#define spin_unlock_irqrestore raw_spin_unlock_irqrestore

/* Holds a raw spinlock with interrupts masked for the guard's scope. */
class raw_spin_lock_irqsave_guard {
public:
	explicit raw_spin_lock_irqsave_guard(raw_spinlock_t *lock) : lock_(lock)
	{
		raw_spin_lock_irqsave(lock_, flags_);
	}
	~raw_spin_lock_irqsave_guard() { raw_spin_unlock_irqrestore(lock_, flags_); }
	raw_spin_lock_irqsave_guard(const raw_spin_lock_irqsave_guard &) = delete;
	raw_spin_lock_irqsave_guard &operator=(const raw_spin_lock_irqsave_guard &) = delete;

private:
	raw_spinlock_t *lock_;
	unsigned long flags_;
};
