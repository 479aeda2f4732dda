/*
 * Per-user records, one per kernel uid that any credentials name, found
 * through a small hash table. free_uid may run from RCU callbacks and
 * other atomic contexts, so the table's lock is always taken with
 * interrupts off.
 */
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/ratelimit.h>
#include <tovek/sched/user.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>

namespace {
struct kmem_cache *uid_cachep;
} // namespace

extern "C" {
// A lookup under it never hands out a record that is being freed.
DEFINE_SPINLOCK(uidhash_lock);
struct hlist_head uidhash_table[UIDHASH_SZ] __guarded_by(uidhash_lock);

/* The boot task's: it counts as uid 0's one process and init_cred holds the reference. */
struct user_struct root_user = {
	.__count = REFCOUNT_INIT(1),
	.processes = ATOMIC_INIT(1),
	.uid = GLOBAL_ROOT_UID,
	.ratelimit = RATELIMIT_STATE_INIT(root_user.ratelimit, 0, 0),
};
}

namespace {
void uid_hash_insert(struct user_struct *up, struct hlist_head *hashent) __must_hold(uidhash_lock)
{
	hlist_add_head(&up->uidhash_node, hashent);
}

struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent) __must_hold(uidhash_lock)
{
	struct user_struct *user;

	hlist_for_each_entry(user, hashent, uidhash_node) {
		if (uid_eq(user->uid, uid)) {
			refcount_inc(&user->__count);
			return user;
		}
	}
	return nullptr;
}

struct hlist_head *uidhashbucket(kuid_t uid) __must_hold(uidhash_lock)
{
	return &uidhash_table[uidhashentry(uid)];
}

/*
 * The record's keyrings. PENDING(keys): no keyrings are ever made, so a
 * record has none to let go of.
 */
void user_drop_keyrings(struct user_struct *up)
{
	WARN_ON_ONCE(up->uid_keyring || up->session_keyring);
}
} // namespace

extern "C" {

struct user_struct *find_user(kuid_t uid)
{
	spin_irqsave_guard g(&uidhash_lock);
	return uid_hash_find(uid, uidhashbucket(uid));
}

void free_uid(struct user_struct *up)
{
	unsigned long flags;

	if (!up)
		return;
	if (!refcount_dec_and_lock_irqsave(&up->__count, &uidhash_lock, &flags))
		return;
	hlist_del_init(&up->uidhash_node);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	user_drop_keyrings(up);
	kmem_cache_free(uid_cachep, up);
}

struct user_struct *alloc_uid(kuid_t uid)
{
	struct user_struct *up;

	{
		spin_irqsave_guard g(&uidhash_lock);
		up = uid_hash_find(uid, uidhashbucket(uid));
	}
	if (up)
		return up;

	struct user_struct *fresh = static_cast<struct user_struct *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
	if (!fresh)
		return nullptr;
	fresh->uid = uid;
	refcount_set(&fresh->__count, 1);
	ratelimit_state_init(&fresh->ratelimit, 100, 100);
	ratelimit_set_flags(&fresh->ratelimit, RATELIMIT_MSG_ON_RELEASE);

	{
		spin_irqsave_guard g(&uidhash_lock);
		struct hlist_head *bucket = uidhashbucket(uid);
		// Another task may have made the record while the lock was dropped.
		up = uid_hash_find(uid, bucket);
		if (!up) {
			uid_hash_insert(fresh, bucket);
			return fresh;
		}
	}
	user_drop_keyrings(fresh);
	kmem_cache_free(uid_cachep, fresh);
	return up;
}

void __init uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_ERROR, nullptr);

	spin_irqsave_guard g(&uidhash_lock);
	for (auto &bucket : uidhash_table)
		INIT_HLIST_HEAD(&bucket);
	uid_hash_insert(&root_user, uidhashbucket(GLOBAL_ROOT_UID));
}

}
