/*
 * Grace periods before the RCU tree: a callback never runs while a
 * reader is inside a read-side section, and runs once none is.
 */
#include <tovek/ktest.h>
#include <tovek/rcupdate.h>

namespace {
int ran;
void count_run(struct callback_head *)
{
	ran++;
}
} // namespace

KTEST(rcu_interim, callback_waits_for_the_reader_inside)
{
	struct callback_head a, b;
	ran = 0;
	call_rcu(&a, count_run);
	EXPECT_EQ(ran, 1);  // no reader: a grace period has passed

	rcu_read_lock();
	call_rcu(&b, count_run);
	EXPECT_EQ(ran, 1);  // the caller itself may still hold the object
	rcu_read_unlock();
	rcu_barrier();
	EXPECT_EQ(ran, 2);
}
