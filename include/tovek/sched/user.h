/*
 * Per-user records: what all tasks of one kernel uid count against their
 * per-user limits, shared through a small hash table.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/list.h>
#include <tovek/ratelimit_types.h>
#include <tovek/refcount.h>
#include <tovek/spinlock_types.h>
#include <tovek/uidgid.h>

struct key;

extern "C" {
/*
 * Guards the table of records and the 1 -> 0 step of every record's
 * __count; taken with interrupts off, innermost of the task locks.
 */
extern spinlock_t uidhash_lock;
}

struct user_struct {
	refcount_t __count;
	atomic_t processes;	     // tasks whose real uid this is
	atomic_t sigpending;	     // queued signals
	atomic_t fanotify_listeners;
	atomic_long_t epoll_watches;
	unsigned long mq_bytes;	     // POSIX message-queue bytes
	unsigned long locked_shm;    // locked shared-memory pages
	unsigned long unix_inflight; // descriptors in flight over local sockets
	atomic_long_t pipe_bufs;
	struct key *uid_keyring;
	struct key *session_keyring;
	struct hlist_node uidhash_node __guarded_by(uidhash_lock); // in uidhash_table
	kuid_t uid;
	atomic_long_t locked_vm;
	struct ratelimit_state ratelimit; // messages printed on the user's behalf
	unsigned long qv_reserved1;
	unsigned long qv_reserved2;
};

/* The bucket count of the table of records. */
#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)

/* The bucket of uid: both halves of a small uid range spread over the table. */
static inline unsigned int uidhashentry(kuid_t uid)
{
	const uid_t u = __kuid_val(uid);
	return ((u >> UIDHASH_BITS) + u) & (UIDHASH_SZ - 1);
}

extern "C" {
/* uid 0's record: the boot task's, never freed. */
extern struct user_struct root_user;

/* The record of uid with a reference, created when missing; NULL when out of memory. */
struct user_struct *alloc_uid(kuid_t uid);
/* The record of uid with a reference, only if one exists. */
struct user_struct *find_user(kuid_t uid);
/* Drops a reference (NULL is ignored); the last one unhashes and frees the record. */
void free_uid(struct user_struct *up);
void uid_cache_init(void);
}

static inline struct user_struct *get_uid(struct user_struct *u)
{
	refcount_inc(&u->__count);
	return u;
}
