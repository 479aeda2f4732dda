/*
 * Netlink kernel sockets, multicast and the receive walk.
 * PENDING(net): netlink sockets (see include/tovek/netlink.h). A kernel
 * socket records its protocol and configuration; with no user sockets,
 * the only group member there can be is a test listener.
 */
#include <net/sock.h>
#include <tovek/capability.h>
#include <tovek/compiler.h>
#include <tovek/netlink.h>
#include <tovek/slab.h>
#include <uapi/tovek/errno.h>

namespace {

struct netlink_sock {
	struct sock sk;
	struct netlink_kernel_cfg cfg;
};

struct test_listener {
	int protocol;
	u32 group;
	netlink_test_listener_t fn;
};

/* Set and cleared by tests between their events; read once per call. */
struct test_listener listener;

netlink_test_listener_t listener_for(const struct sock *sk, u32 group)
{
	netlink_test_listener_t fn = READ_ONCE(listener.fn);
	if (!fn || READ_ONCE(listener.protocol) != sk->sk_protocol || READ_ONCE(listener.group) != group)
		return nullptr;
	return fn;
}

/* PENDING(net): acknowledgements; no user socket exists to receive one. */
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack)
{
}

} // namespace

extern "C" {

/* PENDING(trace): the extended-ack trace point. */
void do_trace_netlink_extack(const char *msg)
{
}

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg)
{
	auto *nlk = static_cast<struct netlink_sock *>(kzalloc(sizeof(struct netlink_sock), GFP_KERNEL));
	if (!nlk)
		return nullptr;
	nlk->sk.sk_net = net;
	nlk->sk.sk_protocol = unit;
	if (cfg)
		nlk->cfg = *cfg;
	return &nlk->sk;
}

void netlink_kernel_release(struct sock *sk)
{
	if (sk)
		kfree(container_of(sk, struct netlink_sock, sk));
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	return listener_for(sk, group) != nullptr;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
	int ret = -ESRCH;
	netlink_test_listener_t fn = listener_for(ssk, group);
	if (fn) {
		fn(ssk, skb, group);
		ret = 0;
	}
	consume_skb(skb);
	return ret;
}

int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack))
{
	struct netlink_ext_ack extack;

	while (skb->len >= static_cast<unsigned int>(nlmsg_total_size(0))) {
		struct nlmsghdr *nlh = nlmsg_hdr(skb);
		int err = 0;

		memset(&extack, 0, sizeof(extack));
		if (nlh->nlmsg_len < static_cast<u32>(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len)
			return 0;
		// Only requests of a protocol's own types reach the callback.
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = cb(skb, nlh, &extack);
			if (err == -EINTR)
				goto skip;
		}
		if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
			netlink_ack(skb, nlh, err, &extack);
skip:
		u32 msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}

/*
 * The sender is the current task.
 * PENDING(net): the sending socket's opener must hold the capability too
 * (file_ns_capable on the socket's file); no socket has a file yet.
 */
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
	return ns_capable(user_ns, cap);
}

void netlink_test_listen(int protocol, u32 group, netlink_test_listener_t fn)
{
	WRITE_ONCE(listener.fn, nullptr);
	WRITE_ONCE(listener.protocol, protocol);
	WRITE_ONCE(listener.group, group);
	WRITE_ONCE(listener.fn, fn);
}

}
