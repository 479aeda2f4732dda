/*
 * Test support for kobjects and uevents: a listener on the uevent group
 * that keeps a copy of each datagram it receives, objects whose release
 * is counted, and the network namespace type the tests register.
 */
#pragma once

#include <net/net_namespace.h>
#include <tovek/kernfs.h>
#include <tovek/kobject.h>
#include <tovek/mutex.h>
#include <tovek/netlink.h>
#include <tovek/string.h>

namespace kobj_test {

/* One received datagram, as the listener copied it. */
struct datagram {
	char data[UEVENT_BUFFER_SIZE + 128];
	unsigned int len;
	struct sock *sk;
	struct netlink_skb_parms parms;

	/* The header string "action@devpath". */
	const char *header() const { return data; }

	/* The strings after the header, in order; NULL past the last. */
	const char *var(int n) const
	{
		unsigned int off = static_cast<unsigned int>(strlen(data)) + 1;
		for (; off < len && n > 0; n--)
			off += static_cast<unsigned int>(strlen(data + off)) + 1;
		return off < len ? data + off : nullptr;
	}

	int nr_vars() const
	{
		int n = 0;
		while (var(n))
			n++;
		return n;
	}

	/* The position of a variable with exactly this text, or -1. */
	int find(const char *text) const
	{
		for (int i = 0; var(i); i++) {
			if (!strcmp(var(i), text))
				return i;
		}
		return -1;
	}

	/* The position of the first variable starting with prefix, or -1. */
	int find_prefix(const char *prefix) const
	{
		for (int i = 0; var(i); i++) {
			if (!strncmp(var(i), prefix, strlen(prefix)))
				return i;
		}
		return -1;
	}
};

/* Joins uevent group 1 for its scope and keeps the first few datagrams. */
struct listener {
	static constexpr int MAX = 4;
	static inline struct datagram got[MAX];
	static inline int count;

	listener()
	{
		count = 0;
		netlink_test_listen(NETLINK_KOBJECT_UEVENT, 1, receive);
	}
	~listener() { netlink_test_listen(0, 0, nullptr); }
	listener(const listener &) = delete;
	listener &operator=(const listener &) = delete;

	static void receive(struct sock *sk, const struct sk_buff *skb, u32 group)
	{
		if (count < MAX) {
			struct datagram *d = &got[count];
			d->len = min(skb->len, static_cast<unsigned int>(sizeof(d->data) - 1));
			memcpy(d->data, skb->data, d->len);
			d->data[d->len] = '\0';
			d->sk = sk;
			d->parms = NETLINK_CB(skb);
		}
		count++;
	}
};

inline u64 seqnum(void)
{
	mutex_lock(&uevent_sock_mutex);
	u64 n = uevent_seqnum;
	mutex_unlock(&uevent_sock_mutex);
	return n;
}

/* A kobject embedded in a structure of the test, whose release is counted. */
struct tobj {
	struct kobject kobj;
	int released;
};

inline void tobj_release(struct kobject *kobj)
{
	container_of(kobj, struct tobj, kobj)->released++;
}

inline const struct kobj_type tobj_ktype = { .release = tobj_release };

/* Zeroed and initialised; the caller adds it. */
inline void tobj_init(struct tobj *o, const struct kobj_type *t = &tobj_ktype)
{
	memset(o, 0, sizeof(*o));
	kobject_init(&o->kobj, t);
}

inline bool in_sysfs(struct kernfs_node *dir, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	kernfs_put(kn);
	return kn != nullptr;
}

inline unsigned int count_of(struct kobject *kobj)
{
	return kref_read(&kobj->kref);
}

/* The network namespace type as the tests see it: every object is in init_net. */
inline bool ns_may_mount(void) { return true; }
inline void *ns_grab_current(void) { return &init_net; }
inline const void *ns_netlink(struct sock *sk) { return &init_net; }
inline const void *ns_initial(void) { return &init_net; }
inline void ns_drop(void *ns) {}

inline const struct kobj_ns_type_operations net_ns_ops = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = ns_may_mount,
	.grab_current_ns = ns_grab_current,
	.netlink_ns = ns_netlink,
	.initial_ns = ns_initial,
	.drop_ns = ns_drop,
};

/*
 * Registers the tests' network namespace type unless one is there (the
 * registry has no way back): the result of the registration, or 1.
 */
inline int ensure_net_ns_type(void)
{
	if (kobj_ns_type_registered(KOBJ_NS_TYPE_NET))
		return 1;
	return kobj_ns_type_register(&net_ns_ops);
}

} // namespace kobj_test
