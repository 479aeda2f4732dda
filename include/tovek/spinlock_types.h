/*
 * The lock words: the queued spinlock (one 32-bit word seen whole, as
 * bytes and as half-words) and the queued reader-writer lock (a count word
 * and the spinlock that orders contended lockers).
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/threads.h>
// Code below the memory headers has always seen the page descriptor
// through the lock types; the address-space records now sit above them.
#include <tovek/page_struct.h>

/* Little-endian views of the spinlock word. */
typedef struct qspinlock {
	union {
		atomic_t val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
} arch_spinlock_t;

static_assert(sizeof(struct qspinlock) == 4);
static_assert(__builtin_offsetof(struct qspinlock, locked) == 0);
static_assert(__builtin_offsetof(struct qspinlock, pending) == 1);
static_assert(__builtin_offsetof(struct qspinlock, locked_pending) == 0);
static_assert(__builtin_offsetof(struct qspinlock, tail) == 2);

#define _Q_LOCKED_OFFSET 0
#define _Q_LOCKED_BITS 8
#define _Q_LOCKED_MASK 0x000000ffU
#define _Q_PENDING_OFFSET 8
#define _Q_PENDING_BITS 8
#define _Q_PENDING_MASK 0x0000ff00U
#define _Q_LOCKED_PENDING_MASK (_Q_LOCKED_MASK | _Q_PENDING_MASK)
#define _Q_TAIL_IDX_OFFSET 16
#define _Q_TAIL_IDX_BITS 2
#define _Q_TAIL_IDX_MASK 0x00030000U
#define _Q_TAIL_CPU_OFFSET 18
#define _Q_TAIL_CPU_BITS 14
#define _Q_TAIL_CPU_MASK 0xfffc0000U
#define _Q_TAIL_MASK (_Q_TAIL_IDX_MASK | _Q_TAIL_CPU_MASK)

#define _Q_LOCKED_VAL (1U << _Q_LOCKED_OFFSET)
#define _Q_PENDING_VAL (1U << _Q_PENDING_OFFSET)

static_assert(NR_CPUS < (1U << _Q_TAIL_CPU_BITS), "the tail must name every CPU plus one");

#define __ARCH_SPIN_LOCK_UNLOCKED { { ATOMIC_INIT(0) } }

/* Readers count from bit 9; bit 8 says a writer waits, byte 0 that one holds it. */
typedef struct qrwlock {
	union {
		atomic_t cnts;
		struct {
			u8 wlocked;
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock;
} arch_rwlock_t;

static_assert(sizeof(struct qrwlock) == 8);
static_assert(__builtin_offsetof(struct qrwlock, wlocked) == 0);
static_assert(__builtin_offsetof(struct qrwlock, wait_lock) == 4);

#define _QW_WAITING 0x100U
#define _QW_LOCKED 0x0ffU
#define _QW_WMASK 0x1ffU
#define _QR_SHIFT 9
#define _QR_BIAS (1U << _QR_SHIFT)

#define __ARCH_RW_LOCK_UNLOCKED { { ATOMIC_INIT(0) }, __ARCH_SPIN_LOCK_UNLOCKED }

typedef struct __capability("spinlock") raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct __capability("spinlock") spinlock {
	union {
		struct raw_spinlock rlock;
	};
} spinlock_t;

static_assert(sizeof(spinlock_t) == 4);

typedef struct __capability("rwlock") rwlock {
	arch_rwlock_t raw_lock;
} rwlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { __ARCH_SPIN_LOCK_UNLOCKED }
#define __SPIN_LOCK_UNLOCKED(name) { { __RAW_SPIN_LOCK_UNLOCKED(name) } }
#define __RW_LOCK_UNLOCKED(name) { __ARCH_RW_LOCK_UNLOCKED }
