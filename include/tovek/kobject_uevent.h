/*
 * uevents: what a kernel object tells user space when it is added,
 * removed, changed, moved, brought on- or offline, or bound to or
 * unbound from a driver. An event is a list of KEY=value strings,
 * numbered in sequence and broadcast to group 1 of the kernel-object
 * netlink protocol in every network namespace that may see it.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/list.h>
#include <tovek/mutex.h>
#include <tovek/types.h>

struct kobject;
struct net;
struct nlmsghdr;
struct netlink_ext_ack;
struct sk_buff;
struct sock;

#define UEVENT_NUM_ENVP 32      // variables of one event
#define UEVENT_BUFFER_SIZE 2048 // bytes of their text, NULs included

enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_BIND,
	KOBJ_UNBIND,
	KOBJ_MAX
};

/* One event being built. */
struct kobj_uevent_env {
	char *argv[3];
	char *envp[UEVENT_NUM_ENVP]; // each into buf
	int envp_idx;                // entries of envp in use
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;                  // bytes of buf in use, NULs included
};

/* One network namespace's kernel socket for uevents. */
struct uevent_sock {
	struct list_head list; // in the list of untagged events' sockets
	struct sock *sk;
};

extern "C" {
/* Orders the numbering and the sending of events, so they leave in sequence. */
extern struct mutex uevent_sock_mutex;
/* The number of the last event; the first carries 1. */
extern u64 uevent_seqnum __guarded_by(uevent_sock_mutex);

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, const char *const envp_ext[]);
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...) __printf(2, 3);
/* Sends the event that text written to an object's "uevent" file asks for. */
int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count);

/* Each network namespace's uevent socket comes and goes with it. */
int uevent_net_init(struct net *net);
void uevent_net_exit(struct net *net);
/* Messages that user space sends to a uevent socket. */
void uevent_net_rcv(struct sk_buff *skb);
int uevent_net_rcv_skb(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
}
