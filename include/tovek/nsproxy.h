/*
 * The set of namespaces a task lives in, shared by tasks until one of
 * them changes a member.
 * PENDING(task): namespaces of their own (mount, UTS, IPC, pid, network,
 * time, cgroup). Until then every task shares init_nsproxy.
 */
#pragma once

#include <tovek/refcount.h>

struct task_struct;

struct nsproxy {
	refcount_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct time_namespace *time_ns;
	struct time_namespace *time_ns_for_children;
	struct cgroup_namespace *cgroup_ns;
};

extern "C" {
extern struct nsproxy init_nsproxy;
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *tsk);
void nsproxy_cache_init(void);
}
