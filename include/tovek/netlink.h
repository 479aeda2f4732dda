/*
 * Netlink from the kernel's side: kernel sockets of a protocol, the
 * sender record kept in a buffer's control block, multicast, the walk
 * over received messages and the extended acknowledgement that carries
 * an error text back to the sender.
 * PENDING(net): netlink sockets. Kernel sockets are bare records, no user
 * socket can join a group, and nothing is ever acknowledged; a test may
 * stand in for one listener (netlink_test_listen).
 */
#pragma once

#include <tovek/skbuff.h>
#include <tovek/types.h>
#include <tovek/uidgid.h>
#include <uapi/tovek/netlink.h>

struct net;
struct sock;
struct module;
struct mutex;
struct user_namespace;

/* The sender's credentials as a message carries them. */
struct scm_creds {
	u32 pid;
	kuid_t uid;
	kgid_t gid;
};

/* The netlink sender record, kept in a buffer's control block. */
struct netlink_skb_parms {
	struct scm_creds creds;
	u32 portid;    // sending port; 0 for the kernel
	u32 dst_group; // multicast group the buffer goes to
	u32 flags;
	struct sock *sk; // the socket the buffer came through
	bool nsid_is_set;
	int nsid;
};

#define NETLINK_CB(skb) (*reinterpret_cast<struct netlink_skb_parms *>(const_cast<char *>((skb)->cb)))
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)0)->cb));

#define NETLINK_MAX_COOKIE_LEN 20
#define NETLINK_MAX_FMTMSG_LEN 80

/* What goes back to the sender of a refused request. */
struct netlink_ext_ack {
	const char *_msg;                // a constant message
	const struct nlattr *bad_attr;   // the offending attribute
	u8 cookie[NETLINK_MAX_COOKIE_LEN];
	u8 cookie_len;
	char _msg_buf[NETLINK_MAX_FMTMSG_LEN];
};

/* Unprivileged sockets may receive the protocol's multicasts. */
#define NL_CFG_F_NONROOT_RECV (1 << 0)
#define NL_CFG_F_NONROOT_SEND (1 << 1)

struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
	struct mutex *cb_mutex;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	bool (*compare)(struct net *net, struct sock *sk);
};

/* A listener's view of one delivered datagram; the buffer is gone once it returns. */
typedef void (*netlink_test_listener_t)(struct sock *sk, const struct sk_buff *skb, u32 group);

extern "C" {
/* Fires the extended-ack trace point with the message being set. */
void do_trace_netlink_extack(const char *msg);

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
/* Whether any socket has joined the group of the socket's protocol. */
int netlink_has_listeners(struct sock *sk, unsigned int group);
/*
 * Delivers the buffer (consumed) to every member of the group in the
 * socket's namespace: 0 when someone received it, -ESRCH when nobody did.
 */
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
/* Calls cb for each request message of the buffer; acknowledges as asked. */
int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack));
/* Whether the buffer's sender held cap over user_ns when it sent. */
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap);

/*
 * Test support: fn joins group of protocol as the one listener (NULL
 * leaves); it sees each datagram broadcast there before it is freed.
 */
void netlink_test_listen(int protocol, u32 group, netlink_test_listener_t fn);
}

static inline struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg)
{
	return __netlink_kernel_create(net, unit, nullptr, cfg);
}

static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct nlmsghdr *>(skb->data);
}

static inline int nlmsg_msg_size(int payload)
{
	return NLMSG_HDRLEN + payload;
}

static inline int nlmsg_total_size(int payload)
{
	return static_cast<int>(NLMSG_ALIGN(static_cast<unsigned int>(nlmsg_msg_size(payload))));
}

#define NL_SET_ERR_MSG(extack, msg) do {                                        \
	struct netlink_ext_ack *__extack = (extack);                            \
	static const char __msg[] = msg;                                        \
	do_trace_netlink_extack(__msg);                                         \
	if (__extack)                                                           \
		__extack->_msg = __msg;                                         \
} while (0)

#define NL_SET_BAD_ATTR(extack, attr) do {                                      \
	if ((extack))                                                           \
		(extack)->bad_attr = (attr);                                    \
} while (0)

#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) do {                             \
	struct netlink_ext_ack *__extack_a = (extack);                          \
	NL_SET_ERR_MSG(__extack_a, msg);                                        \
	NL_SET_BAD_ATTR(__extack_a, attr);                                      \
} while (0)
