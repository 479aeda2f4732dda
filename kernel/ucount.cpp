/*
 * Per-namespace user counts: how many namespaces and inotify objects each
 * user made in each user namespace, charged against the limits of that
 * namespace and of every ancestor. The per-kind counters change without
 * the lock, by compare-exchange; the lock guards the table and the
 * entries' reference counts.
 * PENDING(sysctl): the "user" directory that shows each namespace its own
 * limits; the limits are set from code until sysctl tables exist.
 */
#include <tovek/bug.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/user_namespace.h>

#define UCOUNTS_HASHTABLE_BITS 10

/* The most references one entry holds. */
constexpr int UCOUNT_COUNT_MAX = __INT_MAX__;

extern "C" {
DEFINE_SPINLOCK(ucounts_lock);
}

namespace {
struct hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS] __guarded_by(ucounts_lock);

/* The chain of (ns, uid): the top bits of a multiplicative hash of their sum. */
struct hlist_head *ucounts_hashentry(const struct user_namespace *ns, kuid_t uid) __must_hold(ucounts_lock)
{
	const u64 key = reinterpret_cast<unsigned long>(ns) + __kuid_val(uid);
	return &ucounts_hashtable[(key * 0x61C8864680B583EBull) >> (64 - UCOUNTS_HASHTABLE_BITS)];
}

struct ucounts *find_ucounts(const struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
	__must_hold(ucounts_lock)
{
	struct ucounts *ucounts;

	hlist_for_each_entry(ucounts, hashent, node) {
		if (ucounts->ns == ns && uid_eq(ucounts->uid, uid))
			return ucounts;
	}
	return nullptr;
}

/* The entry of (ns, uid) with a new reference, made if missing; NULL on failure or a saturated count. */
struct ucounts *get_ucounts_of(struct user_namespace *ns, kuid_t uid)
{
	struct ucounts *ucounts;
	{
		spin_irq_guard g(&ucounts_lock);
		ucounts = find_ucounts(ns, uid, ucounts_hashentry(ns, uid));
		if (ucounts) {
			if (ucounts->count == UCOUNT_COUNT_MAX)
				return nullptr;
			ucounts->count++;
			return ucounts;
		}
	}

	auto *fresh = static_cast<struct ucounts *>(kzalloc(sizeof(struct ucounts), GFP_KERNEL));
	if (!fresh)
		return nullptr;
	// Zeroed: no reference and no charge yet.
	fresh->ns = ns;
	fresh->uid = uid;

	spin_irq_guard g(&ucounts_lock);
	struct hlist_head *hashent = ucounts_hashentry(ns, uid);
	// Another caller may have made the entry while the lock was dropped.
	ucounts = find_ucounts(ns, uid, hashent);
	if (ucounts) {
		kfree(fresh);
	} else {
		hlist_add_head(&fresh->node, hashent);
		ucounts = fresh;
	}
	if (ucounts->count == UCOUNT_COUNT_MAX)
		return nullptr;
	ucounts->count++;
	return ucounts;
}

/* Adds one to v unless it is at or above max. */
bool atomic_inc_below(atomic_t *v, int max)
{
	int c = atomic_read(v);
	do {
		if (c >= max)
			return false;
	} while (!atomic_try_cmpxchg(v, &c, c + 1));
	return true;
}

/* Subtracts one from v unless it is already 0; false then. */
bool atomic_dec_above_zero(atomic_t *v)
{
	int c = atomic_read(v);
	do {
		if (c <= 0)
			return false;
	} while (!atomic_try_cmpxchg(v, &c, c - 1));
	return true;
}
} // namespace

extern "C" {

struct ucounts *get_ucounts(struct ucounts *ucounts)
{
	spin_irqsave_guard g(&ucounts_lock);
	if (ucounts->count == UCOUNT_COUNT_MAX)
		return nullptr;
	ucounts->count++;
	return ucounts;
}

void put_ucounts(struct ucounts *ucounts)
{
	bool last;
	{
		spin_irqsave_guard g(&ucounts_lock);
		last = --ucounts->count == 0;
		if (last)
			hlist_del_init(&ucounts->node);
	}
	if (last)
		kfree(ucounts);
}

struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts = get_ucounts_of(ns, uid);
	if (!ucounts)
		return nullptr;

	struct ucounts *iter;
	for (iter = ucounts; iter; iter = iter->ns->ucounts) {
		const int max = READ_ONCE(iter->ns->ucount_max[type]);
		if (!atomic_inc_below(&iter->ucount[type], max))
			break;
	}
	if (!iter)
		return ucounts;

	// Give back what the levels below the refusing one took.
	for (struct ucounts *back = ucounts; back != iter; back = back->ns->ucounts)
		atomic_dec(&back->ucount[type]);
	put_ucounts(ucounts);
	return nullptr;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		bool was_positive = atomic_dec_above_zero(&iter->ucount[type]);
		WARN_ONCE(!was_positive, "dec_ucount of a kind that holds no charge\n");
	}
	put_ucounts(ucounts);
}

}
