/*
 * User namespaces: who owns other namespaces, and how their ids map to
 * the kernel's.
 * PENDING(task): user namespaces and their id maps. Only the initial
 * namespace exists; it maps every id to itself, and any other namespace
 * maps none.
 */
#pragma once

#include <tovek/uidgid.h>

/* The kinds of object a user namespace limits its users to a number of. */
#define UCOUNT_COUNTS 24

struct user_namespace {
	int level; // 0 for the initial namespace
	struct user_namespace *parent; // NULL for the initial namespace
	kuid_t owner; // the euid of its creator, in the parent's terms
	long ucount_max[UCOUNT_COUNTS];
};

extern "C" {
extern struct user_namespace init_user_ns;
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

/* Whether the kernel id has a name in ns. */
static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid)
{
	return ns == &init_user_ns && uid_valid(uid);
}

static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid)
{
	return ns == &init_user_ns && gid_valid(gid);
}
