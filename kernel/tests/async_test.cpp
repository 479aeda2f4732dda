/*
 * Asynchronous calls: cookies increase, a waiter waits for every older
 * call of its domain, unregistered domains are not waited for by the
 * global wait, and an overloaded queue runs a call in its caller only
 * where the caller may sleep.
 */
#include <tovek/async.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/timer.h>
#include <asm/irqflags.h>

namespace {

struct call_record {
	int done;
	bool irqs_were_off;
	bool was_async;
	struct task_struct *ran_on;
	unsigned int sleep_ms;
};

void record_call(void *data, async_cookie_t)
{
	auto *r = static_cast<struct call_record *>(data);
	if (r->sleep_ms)
		msleep(r->sleep_ms);
	r->irqs_were_off = irqs_disabled();
	r->was_async = current_is_async();
	r->ran_on = current;
	WRITE_ONCE(r->done, r->done + 1);
}

int quick_calls;

void count_call(void *, async_cookie_t)
{
	quick_calls++;
}

} // namespace

KTEST(async, waits_for_every_older_call_of_its_domain)
{
	static ASYNC_DOMAIN(dom);
	// Nothing pending: at once.
	async_synchronize_full_domain(&dom);

	struct call_record a = {}, b = {}, c = {};
	a.sleep_ms = 30;
	async_cookie_t ca = async_schedule_domain(record_call, &a, &dom);
	async_cookie_t cb = async_schedule_domain(record_call, &b, &dom);
	async_cookie_t cc = async_schedule_domain(record_call, &c, &dom);
	EXPECT_LT(ca, cb);
	EXPECT_LT(cb, cc);

	// Nothing older than the first call: no wait, though it has not run.
	async_synchronize_cookie_domain(ca, &dom);
	EXPECT_EQ(READ_ONCE(a.done), 0);
	// However the others finish, the oldest holds the waiter.
	async_synchronize_cookie_domain(cc, &dom);
	EXPECT_EQ(READ_ONCE(a.done), 1);
	EXPECT_EQ(READ_ONCE(b.done), 1);
	async_synchronize_full_domain(&dom);
	EXPECT_EQ(READ_ONCE(c.done), 1);
	EXPECT_TRUE(a.was_async);
	EXPECT_FALSE(current_is_async());
}

KTEST(async, unregistered_domain_is_not_waited_for_globally)
{
	static ASYNC_DOMAIN_EXCLUSIVE(excl);
	struct call_record r = {};
	r.sleep_ms = 30;
	async_schedule_domain(record_call, &r, &excl);
	async_synchronize_full();
	EXPECT_EQ(READ_ONCE(r.done), 0);
	async_synchronize_full_domain(&excl);
	EXPECT_EQ(READ_ONCE(r.done), 1);
}

/*
 * Past 32,768 queued calls a new one runs in its caller, with the next
 * cookie, where the caller may sleep; a caller with interrupts off still
 * has its call queued and run by a worker with interrupts on.
 */
KTEST(async, overload_runs_in_the_caller_only_where_it_may_sleep)
{
	static ASYNC_DOMAIN(dom);
	quick_calls = 0;
	// Nothing here gives up the CPU, so none of these runs yet.
	async_cookie_t last = 0;
	for (int i = 0; i < 32769; i++)
		last = async_schedule_domain(count_call, nullptr, &dom);
	EXPECT_EQ(quick_calls, 0);

	struct call_record in_caller = {}, atomic_caller = {};
	async_cookie_t c1 = async_schedule_domain(record_call, &in_caller, &dom);
	EXPECT_EQ(c1, last + 1);
	EXPECT_EQ(in_caller.done, 1);
	EXPECT_TRUE(in_caller.ran_on == current);

	unsigned long flags;
	local_irq_save(flags);
	async_cookie_t c2 = async_schedule_domain(record_call, &atomic_caller, &dom);
	local_irq_restore(flags);
	EXPECT_EQ(c2, c1 + 1);
	EXPECT_EQ(atomic_caller.done, 0);

	async_synchronize_full_domain(&dom);
	EXPECT_EQ(quick_calls, 32769);
	EXPECT_EQ(atomic_caller.done, 1);
	EXPECT_FALSE(atomic_caller.irqs_were_off);
	EXPECT_TRUE(atomic_caller.was_async);
}
