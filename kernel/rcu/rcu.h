/*
 * What the RCU files share: grace-period sequence numbers. The low two
 * bits are the phase (0 idle, 1 a grace period running), the rest count
 * grace periods; every comparison is a wrap-safe signed difference.
 */
#pragma once

#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <asm/barrier.h>

#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK ((1UL << RCU_SEQ_CTR_SHIFT) - 1)

/* a is at or after b, and a is strictly before b, across wrap. */
#define ULONG_CMP_GE(a, b) (~0UL / 2 >= (unsigned long)((a) - (b)))
#define ULONG_CMP_LT(a, b) (~0UL / 2 < (unsigned long)((a) - (b)))

static inline unsigned long rcu_seq_ctr(unsigned long s)
{
	return s >> RCU_SEQ_CTR_SHIFT;
}

static inline int rcu_seq_state(unsigned long s)
{
	return static_cast<int>(s & RCU_SEQ_STATE_MASK);
}

static inline void rcu_seq_set_state(unsigned long *sp, unsigned long newstate)
{
	WRITE_ONCE(*sp, (*sp & ~RCU_SEQ_STATE_MASK) + newstate);
}

static inline void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb();  // the start is seen before anything the grace period does
	WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

static inline unsigned long rcu_seq_endval(unsigned long *sp)
{
	return (*sp | RCU_SEQ_STATE_MASK) + 1;
}

static inline void rcu_seq_end(unsigned long *sp)
{
	smp_mb();  // everything the grace period did is seen before its end
	WARN_ON_ONCE(!rcu_seq_state(*sp));
	WRITE_ONCE(*sp, rcu_seq_endval(sp));
}

/* The first value at which a full grace period starting after now has ended. */
static inline unsigned long rcu_seq_snap(unsigned long *sp)
{
	unsigned long s = (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
	smp_mb();
	return s;
}

static inline unsigned long rcu_seq_current(unsigned long *sp)
{
	return READ_ONCE(*sp);
}

static inline bool rcu_seq_started(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}

static inline bool rcu_seq_done(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_GE(READ_ONCE(*sp), s);
}

/* A grace period ended between the two values. */
static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long new_seq)
{
	return ULONG_CMP_LT(old, new_seq & ~RCU_SEQ_STATE_MASK);
}

/* A grace period started between the two values. */
static inline bool rcu_seq_new_gp(unsigned long old, unsigned long new_seq)
{
	return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_seq);
}
