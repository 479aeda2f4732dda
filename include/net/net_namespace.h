/*
 * Network namespaces and the operations that subsystems run for each.
 * PENDING(net): network namespaces. Only the initial namespace exists:
 * registering per-namespace operations runs their init for it, and no
 * namespace is ever created or torn down.
 */
#pragma once

#include <tovek/list.h>

struct user_namespace;
struct uevent_sock;

struct net {
	struct user_namespace *user_ns; // owning user namespace
	struct uevent_sock *uevent_sock; // this namespace's uevent socket
};

struct pernet_operations {
	struct list_head list;
	int (*init)(struct net *net);
	void (*exit)(struct net *net);
};

extern "C" {
extern struct net init_net;
/* Runs ops->init for every namespace (now: the initial one); 0 or its error. */
int register_pernet_subsys(struct pernet_operations *ops);
}
