/*
 * User namespaces: who owns other namespaces, and how their ids map to
 * the kernel's; and the per-namespace counts of what each user made.
 * PENDING(task): user namespaces and their id maps. Only the initial
 * namespace exists; it maps every id to itself, and any other namespace
 * maps none. Nothing frees a namespace yet, so references are not counted.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/list.h>
#include <tovek/spinlock_types.h>
#include <tovek/uidgid.h>

/* The kinds of object a user namespace limits its users to a number of. */
enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_INOTIFY_INSTANCES,
	UCOUNT_INOTIFY_WATCHES,
	UCOUNT_TIME_NAMESPACES,
	// 10 to 23 are kept free for kinds to come.
	UCOUNT_COUNTS = 24,
};

struct ucounts;

extern "C" {
/* Guards the table of user counts and every entry's count; taken with interrupts off. */
extern spinlock_t ucounts_lock;
}

struct user_namespace {
	struct user_namespace *parent; // NULL for the initial namespace
	int level;		       // 0 for the initial namespace
	kuid_t owner;		       // the creator's euid and egid
	kgid_t group;
	struct ucounts *ucounts; // the charge that made this namespace; NULL for the initial one
	int ucount_max[UCOUNT_COUNTS];
};

/* What one user made in one namespace: one entry per (ns, uid) with any charge. */
struct ucounts {
	struct hlist_node node __guarded_by(ucounts_lock); // in its chain of the hash table
	struct user_namespace *ns; // not a counted reference
	kuid_t uid;
	int count __guarded_by(ucounts_lock); // references
	atomic_t ucount[UCOUNT_COUNTS];
};
static_assert(sizeof(struct ucounts) == 128, "an entry of the user counts is two cache lines' worth");

/* The id shown for a kernel id that a namespace does not map. */
inline constexpr uid_t overflowuid = 65534;
inline constexpr gid_t overflowgid = 65534;

extern "C" {
extern struct user_namespace init_user_ns;

/*
 * Charges one object of kind to uid in ns and to every ancestor level; the
 * entry to give back to dec_ucount, or NULL when a level is at its limit
 * or memory ran out (nothing is charged then).
 */
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
/* An entry's references: the first returns NULL when the count would overflow. */
struct ucounts *get_ucounts(struct ucounts *ucounts);
void put_ucounts(struct ucounts *ucounts);
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	return ns;
}

static inline void put_user_ns(struct user_namespace *)
{
}

/* The kernel id of uid as seen from ns, or INVALID_UID when ns does not map it. */
static inline kuid_t make_kuid(struct user_namespace *ns, uid_t uid)
{
	return ns == &init_user_ns ? KUIDT_INIT(uid) : INVALID_UID;
}

static inline kgid_t make_kgid(struct user_namespace *ns, gid_t gid)
{
	return ns == &init_user_ns ? KGIDT_INIT(gid) : INVALID_GID;
}

/* The id as seen from ns, or (u32)-1 when ns does not map it. */
static inline uid_t from_kuid(struct user_namespace *ns, kuid_t kuid)
{
	return ns == &init_user_ns ? __kuid_val(kuid) : static_cast<uid_t>(-1);
}

static inline gid_t from_kgid(struct user_namespace *ns, kgid_t kgid)
{
	return ns == &init_user_ns ? __kgid_val(kgid) : static_cast<gid_t>(-1);
}

/* The same, with the overflow id for one that does not map. */
static inline uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
	const uid_t uid = from_kuid(ns, kuid);
	return uid == static_cast<uid_t>(-1) ? overflowuid : uid;
}

static inline gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
	const gid_t gid = from_kgid(ns, kgid);
	return gid == static_cast<gid_t>(-1) ? overflowgid : gid;
}

/* Whether setgroups may be used in ns: it needs a group map, which only the initial namespace has. */
static inline bool userns_may_setgroups(const struct user_namespace *ns)
{
	return ns == &init_user_ns;
}

/* Whether the kernel id has a name in ns. */
static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid)
{
	return ns == &init_user_ns && uid_valid(uid);
}

static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid)
{
	return ns == &init_user_ns && gid_valid(gid);
}
