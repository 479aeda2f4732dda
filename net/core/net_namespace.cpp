/*
 * Network namespaces.
 * PENDING(net): network namespaces (see include/net/net_namespace.h).
 */
#include <net/net_namespace.h>
#include <tovek/user_namespace.h>

extern "C" {

struct net init_net = { .user_ns = &init_user_ns, .uevent_sock = nullptr };

int register_pernet_subsys(struct pernet_operations *ops)
{
	return ops->init ? ops->init(&init_net) : 0;
}

}
