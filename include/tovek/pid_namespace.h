/*
 * A pid namespace: one number space for processes. A pid carries a number
 * in the namespace it was made in and in every ancestor up to the initial
 * namespace.
 */
#pragma once

#include <tovek/idr.h>
#include <tovek/kref.h>
#include <tovek/spinlock.h>
#include <tovek/types.h>
#include <tovek/workqueue.h>

struct kmem_cache;
struct task_struct;

/* The namespace accepts new ids while this bit of pid_allocated is set. */
#define PIDNS_ADDING (1U << 31)

extern "C" {
/* Serialises every change of the id maps and of pid_allocated; taken with interrupts off, innermost. */
extern spinlock_t pidmap_lock;
}

struct pid_namespace {
	struct kref kref;
	/*
	 * Number -> pid, changed under pidmap_lock and read under RCU; a slot
	 * holds NULL while its pid is still being set up.
	 */
	struct idr idr;
	struct callback_head rcu;
	/* Pids in use, plus PIDNS_ADDING while new ones are accepted. */
	unsigned int pid_allocated __guarded_by(pidmap_lock);
	struct task_struct *child_reaper;
	/* Where this level's pids come from: each carries level + 1 numbers. */
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	/* Takes down the namespace's proc instance once its last pid is gone. */
	struct work_struct proc_work;
};

extern "C" {
extern struct pid_namespace init_pid_ns;
void put_pid_ns(struct pid_namespace *ns);
void proc_cleanup_work(struct work_struct *work);
/* The namespace's proc instance, made when its first task (number 1) gets its pid. */
int pid_ns_prepare_proc(struct pid_namespace *ns);
void pid_ns_release_proc(struct pid_namespace *ns);
}

/* The initial namespace lives for ever: references on it are not counted. */
static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		kref_get(&ns->kref);
	return ns;
}
