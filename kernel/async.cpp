/*
 * Asynchronous function calls: each call gets the next cookie and runs as
 * a work item on the unbound workqueue; waiters sleep until the oldest
 * unfinished call of their list is at least their cookie. Entries are
 * appended in cookie order and removed only when their call returned, so
 * the first entry of a list is always its oldest unfinished call.
 *
 * A call that cannot be queued (no memory for its entry, or too many
 * queued) runs at once in its caller, but only where the caller may
 * sleep. A caller with interrupts off or inside an atomic section takes
 * an entry from a small reserve instead, and an overloaded queue still
 * takes its call.
 *
 * There are no "calling"/"initcall" and "async_waiting"/"async_continuing"
 * debug messages: neither the initcall_debug setting nor dynamic debug
 * is built.
 */
#include <tovek/async.h>
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/gfp.h>
#include <tovek/preempt.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/wait.h>
#include <tovek/workqueue.h>
#include "workqueue_internal.h"

#define ASYNC_COOKIE_MAX (~0ULL)  // stands for all calls when waiting
#define MAX_WORK 32768
#define ASYNC_RESERVE 16

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
	bool reserved;  // from the reserve: goes back there, not to the allocator
};

static DEFINE_SPINLOCK(async_lock);
static async_cookie_t next_cookie __guarded_by(async_lock) = 1;
static struct list_head async_global_pending __guarded_by(async_lock) = LIST_HEAD_INIT(async_global_pending);
static ASYNC_DOMAIN(async_dfl_domain);
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static atomic_t entry_count;

static struct async_entry async_reserve[ASYNC_RESERVE] __guarded_by(async_lock);
static unsigned long async_reserve_used __guarded_by(async_lock);
static_assert(ASYNC_RESERVE <= BITS_PER_LONG);

static struct async_entry *take_reserved_entry(void)
{
	unsigned long flags;
	struct async_entry *entry = nullptr;
	spin_lock_irqsave(&async_lock, flags);
	for (unsigned int i = 0; i < ASYNC_RESERVE; i++) {
		if (!(async_reserve_used & (1UL << i))) {
			async_reserve_used |= 1UL << i;
			entry = &async_reserve[i];
			*entry = {};
			entry->reserved = true;
			break;
		}
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return entry;
}

static void free_entry_locked(struct async_entry *entry) __must_hold(async_lock)
{
	if (entry->reserved)
		async_reserve_used &= ~(1UL << (entry - async_reserve));
	else
		kfree(entry);
}

static void free_entry(struct async_entry *entry)
{
	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	free_entry_locked(entry);
	spin_unlock_irqrestore(&async_lock, flags);
}

static async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct list_head *pending = domain ? &domain->pending : &async_global_pending;
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	if (!list_empty(pending)) {
		struct async_entry *first =
			domain ? list_first_entry(pending, struct async_entry, domain_list)
			       : list_first_entry(pending, struct async_entry, global_list);
		ret = first->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

static void async_run_entry_fn(struct work_struct *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);
	unsigned long flags;

	entry->func(entry->data, entry->cookie);

	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	free_entry_locked(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	wake_up_all(&async_done);
}

/* Whether the caller may run a call that sleeps. */
static bool caller_may_sleep(void)
{
	return !irqs_disabled() && !preempt_count();
}

extern "C" {

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain)
{
	bool may_sleep = caller_may_sleep();
	unsigned long flags;
	async_cookie_t newcookie;

	auto *entry = static_cast<struct async_entry *>(kzalloc(sizeof(struct async_entry), GFP_ATOMIC | __GFP_NOWARN));
	if (!entry && !may_sleep)
		entry = take_reserved_entry();
	if (!entry || (may_sleep && atomic_read(&entry_count) > MAX_WORK)) {
		if (entry)
			free_entry(entry);
		spin_lock_irqsave(&async_lock, flags);
		newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);
		// Only with the reserve exhausted does an atomic caller get here.
		WARN_ONCE(!may_sleep, "async: no entry left for a call from atomic context\n");
		func(data, newcookie);
		return newcookie;
	}

	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	spin_lock_irqsave(&async_lock, flags);
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	queue_work_node(node, system_unbound_wq, &entry->work);
	return newcookie;
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	cond_resched();
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_synchronize_full(void)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_unregister_domain(struct async_domain *domain)
{
	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	WARN_ON(!domain->registered || !list_empty(&domain->pending));
	domain->registered = 0;
	spin_unlock_irqrestore(&async_lock, flags);
}

bool current_is_async(void)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->current_func == async_run_entry_fn;
}

} // extern "C"
