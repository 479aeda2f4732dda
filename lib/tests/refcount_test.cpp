/*
 * Reference counts: every edge of the table, with the console checked for
 * exactly one report per misuse site and silence on its repetition; the
 * lock-taking decrements and _atomic_dec_and_lock.
 */
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/printk.h>
#include <tovek/refcount.h>
#include <tovek/string.h>
#include <tovek/bug.h>

namespace {

enum op { ADD_NOT_ZERO, INC_NOT_ZERO, ADD, INC, SUB_AND_TEST, DEC_AND_TEST, DEC, DEC_IF_ONE, DEC_NOT_ONE };

int run(enum op op, unsigned int i, refcount_t *r)
{
	switch (op) {
	case ADD_NOT_ZERO: return refcount_add_not_zero(i, r);
	case INC_NOT_ZERO: return refcount_inc_not_zero(r);
	case ADD: refcount_add(i, r); return -1;
	case INC: refcount_inc(r); return -1;
	case SUB_AND_TEST: return refcount_sub_and_test(i, r);
	case DEC_AND_TEST: return refcount_dec_and_test(r);
	case DEC: refcount_dec(r); return -1;
	case DEC_IF_ONE: return refcount_dec_if_one(r);
	case DEC_NOT_ONE: return refcount_dec_not_one(r);
	}
	return -2;
}

#define SAT REFCOUNT_SATURATED
const char *const SATURATED = "refcount_t: saturated; leaking memory.\n";
const char *const UNDERFLOW = "refcount_t: underflow; use-after-free.\n";

} // namespace

/*
 * ret is the result (-1 for the void operations); warning is the one
 * message the first run prints, and each message site appears in one row
 * only, before any row that reaches it silently.
 */
static const struct {
	enum op op;
	unsigned int start, i;
	int ret;
	unsigned int end;
	const char *warning;
} refcount_cases[] = {
	{ INC, 0, 1, -1, 0, "refcount_t: increment on 0; use-after-free.\n" },
	{ ADD, 0, 2, -1, 0, "refcount_t: addition on 0; use-after-free.\n" },
	{ ADD, 0xfffffffc, 5, -1, SAT, SATURATED },
	{ INC_NOT_ZERO, 0xfffffffe, 1, 1, SAT, SATURATED },
	{ SUB_AND_TEST, 2, 3, 0, 2, UNDERFLOW },
	{ DEC, 1, 1, -1, 0, "refcount_t: decrement hit 0; leaking memory.\n" },
	{ DEC_NOT_ONE, 0, 1, 1, 0, UNDERFLOW },
	{ DEC_AND_TEST, 0, 1, 0, 0, nullptr },		// underflow, reported above
	{ DEC_AND_TEST, SAT, 1, 0, SAT, nullptr },
	{ SUB_AND_TEST, SAT, 7, 0, SAT, nullptr },
	{ DEC, SAT, 1, -1, SAT, nullptr },
	{ ADD_NOT_ZERO, 0, 3, 0, 0, nullptr },
	{ ADD_NOT_ZERO, SAT, 3, 1, SAT, nullptr },
	{ ADD_NOT_ZERO, 0xfffffffe, 1, 1, SAT, nullptr },	// saturated, reported above
	{ ADD_NOT_ZERO, 0x20, 0xfffffff0, 1, SAT, nullptr },	// wraps past 0
	{ ADD_NOT_ZERO, 1, 0xfffffffe, 1, 0xffffffff, nullptr },
	{ ADD_NOT_ZERO, 1, 0xfffffffd, 1, 0xfffffffe, nullptr },
	{ INC_NOT_ZERO, 7, 1, 1, 8, nullptr },
	{ INC_NOT_ZERO, 0, 1, 0, 0, nullptr },
	{ INC, SAT, 1, -1, SAT, nullptr },
	{ SUB_AND_TEST, 2, 2, 1, 0, nullptr },
	{ SUB_AND_TEST, 5, 2, 0, 3, nullptr },
	{ DEC_AND_TEST, 1, 1, 1, 0, nullptr },
	{ DEC, 3, 1, -1, 2, nullptr },
	{ DEC_IF_ONE, 1, 1, 1, 0, nullptr },
	{ DEC_IF_ONE, 2, 1, 0, 2, nullptr },
	{ DEC_IF_ONE, SAT, 1, 0, SAT, nullptr },
	{ DEC_NOT_ONE, 1, 1, 0, 1, nullptr },
	{ DEC_NOT_ONE, 5, 1, 1, 4, nullptr },
	{ DEC_NOT_ONE, SAT, 1, 1, SAT, nullptr },
};

KTEST_TABLE(refcount, operations_validate_and_report_once, refcount_cases, c)
{
	refcount_t r;

	for (int pass = 0; pass < 2; pass++) {
		refcount_set(&r, c.start);
		ktest_capture_start();
		int ret = run(c.op, c.i, &r);
		ktest_capture_stop();

		EXPECT_EQ(ret, c.ret);
		EXPECT_EQ(refcount_read(&r), c.end);
		bool reports = c.warning && pass == 0;
		EXPECT_EQ(ktest_capture_count("refcount_t: "), reports ? 1 : 0);
		EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), reports ? 1 : 0);
		if (reports) {
			EXPECT_EQ(ktest_capture_count(c.warning), 1);
			EXPECT_EQ(test_taint(TAINT_WARN), 1);
		}
	}
}

KTEST(refcount, dec_and_lock_takes_the_lock_only_for_the_last_reference)
	__no_lock_check("the dec-and-lock results are checked by EXPECT, which the analysis cannot follow")
{
	DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(3);

	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_EQ(refcount_read(&r), 2u);
	EXPECT_FALSE(spin_is_locked(&lock));

	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock(&lock);

	refcount_set(&r, REFCOUNT_SATURATED);
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_EQ(refcount_read(&r), REFCOUNT_SATURATED);
	EXPECT_FALSE(spin_is_locked(&lock));
}

KTEST(refcount, dec_and_lock_irqsave_restores_interrupts_when_not_last)
	__no_lock_check("the dec-and-lock results are checked by EXPECT, which the analysis cannot follow")
{
	DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(1);
	unsigned long outer, flags = 0;

	local_irq_save(outer);
	local_irq_enable();

	EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_TRUE(irqs_disabled());
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());

	refcount_set(&r, 4);
	EXPECT_FALSE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(refcount_read(&r), 3u);

	local_irq_restore(outer);
}

static const struct { int start; int ret; int end; bool locked; } dec_and_lock_cases[] = {
	{ 3, 0, 2, false },
	{ 2, 0, 1, false },
	{ 1, 1, 0, true },
};

KTEST_TABLE(refcount, atomic_dec_and_lock, dec_and_lock_cases, c)
	__no_lock_check("whether the decrement comes back holding the lock depends on the row")
{
	DEFINE_SPINLOCK(lock);
	atomic_t count = ATOMIC_INIT(c.start);
	unsigned long outer, flags = 0;

	EXPECT_EQ(atomic_dec_and_lock(&count, &lock), c.ret);
	EXPECT_EQ(atomic_read(&count), c.end);
	EXPECT_EQ(spin_is_locked(&lock), c.locked);
	if (c.locked)
		spin_unlock(&lock);

	local_irq_save(outer);
	local_irq_enable();
	atomic_set(&count, c.start);
	EXPECT_EQ(atomic_dec_and_lock_irqsave(&count, &lock, flags), c.ret);
	EXPECT_EQ(atomic_read(&count), c.end);
	EXPECT_EQ(spin_is_locked(&lock), c.locked);
	EXPECT_EQ(irqs_disabled(), c.locked);
	if (c.locked)
		spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
	local_irq_restore(outer);
}
