/*
 * Sockets as the kernel sees them.
 * PENDING(net): the socket layer. Only what a kernel-side netlink socket
 * needs: its namespace and protocol.
 */
#pragma once

struct net;

struct sock {
	struct net *sk_net;
	int sk_protocol;
};

static inline struct net *sock_net(const struct sock *sk)
{
	return sk->sk_net;
}
