/*
 * Notifier chains: one walk, four ways of protecting it, and the two
 * chains the kernel itself runs (the die chain of the oops path and the
 * panic chain).
 */
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kdebug.h>
#include <tovek/notifier.h>
#include <tovek/vmalloc.h>
#include <tovek/panic.h>
#include <tovek/rcupdate.h>

/* ------------------------------------------------- the list itself */

static bool notifier_chain_contains(struct notifier_block *const *nl,
				    const struct notifier_block *n)
{
	for (const struct notifier_block *p = *nl; p; p = p->next)
		if (p == n)
			return true;
	return false;
}

/*
 * Before the first block of lower priority, so equal priorities run in
 * registration order. The block is complete before the release store
 * publishes it: a concurrent walker sees the old list or the new one.
 */
static void notifier_chain_insert(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl && n->priority <= (*nl)->priority)
		nl = &(*nl)->next;
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
}

static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	// A second insertion would link the block to itself and every walk
	// would loop for ever.
	if (notifier_chain_contains(nl, n)) {
		WARN(1, "notifier callback %pS already registered", n->notifier_call);
		return -EEXIST;
	}
	notifier_chain_insert(nl, n);
	return 0;
}

static int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
	if (!notifier_chain_contains(nl, n))
		notifier_chain_insert(nl, n);
	return 0;
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	for (; *nl; nl = &(*nl)->next) {
		if (*nl == n) {
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
	}
	return -ENOENT;
}

/*
 * The one walk. next is read before the call, so a callback may
 * unregister itself; the walk goes on with the block that followed it.
 */
static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = rcu_dereference_raw(*nl);

	while (nb && nr_to_call) {
		struct notifier_block *next_nb = rcu_dereference_raw(nb->next);

		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

/* Only the boot CPU runs while booting: blocking and SRCU chains need no lock then. */
static bool notifier_early_boot(void)
{
	return unlikely(system_state == SYSTEM_BOOTING);
}

/* A change to a list: register, conditional register or unregister. */
typedef int (*notifier_chain_update_t)(struct notifier_block **nl, struct notifier_block *n);

/* Each kind makes its changes under its writer-side lock. */
static int atomic_chain_update(struct atomic_notifier_head *nh, struct notifier_block *n,
			       notifier_chain_update_t update)
{
	unsigned long flags;

	spin_lock_irqsave(&nh->lock, flags);
	int ret = update(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

static int blocking_chain_update(struct blocking_notifier_head *nh, struct notifier_block *n,
				 notifier_chain_update_t update)
{
	if (notifier_early_boot())
		return update(&nh->head, n);

	down_write(&nh->rwsem);
	int ret = update(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

static int srcu_chain_update(struct srcu_notifier_head *nh, struct notifier_block *n,
			     notifier_chain_update_t update)
{
	if (notifier_early_boot())
		return update(&nh->head, n);

	mutex_lock(&nh->mutex);
	int ret = update(&nh->head, n);
	mutex_unlock(&nh->mutex);
	return ret;
}

extern "C" {

/* ------------------------------------------------------ atomic chains */

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_chain_update(nh, n, notifier_chain_register);
}

/* Returns after every walker that could still see the block has finished. */
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	int ret = atomic_chain_update(nh, n, notifier_chain_unregister);

	synchronize_rcu();
	return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

/* ---------------------------------------------------- blocking chains */

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_chain_update(nh, n, notifier_chain_register);
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *n)
{
	return blocking_chain_update(nh, n, notifier_chain_cond_register);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
				       struct notifier_block *n)
{
	return blocking_chain_update(nh, n, notifier_chain_unregister);
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;

	// An empty chain is not worth the semaphore; a block registered
	// concurrently would have missed this event anyway.
	if (rcu_access_pointer(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

/* --------------------------------------------------------- raw chains */

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

/* -------------------------------------------------------- SRCU chains */

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	return srcu_chain_update(nh, n, notifier_chain_register);
}

/* Returns after every walker of the domain that could still see the block has finished. */
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret = srcu_chain_update(nh, n, notifier_chain_unregister);

	// Booting, only this CPU runs: no other walker can still see the block.
	if (!notifier_early_boot())
		synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

/* ------------------------------------------- the kernel's own chains */

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

static ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(struct notifier_block *nb)
{
	// A callback in a vmalloc mapping must be reachable from any context.
	vmalloc_sync_mappings();
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trapnr = trap,
		.signr = sig,
	};

	return atomic_notifier_call_chain(&die_chain, val, &args);
}

}
