/*
 * uevents: building an object's event, numbering it and broadcasting it
 * on the kernel-object netlink protocol; re-broadcasting events that
 * privileged programs send; and the synthetic events asked for by text
 * written to an object's "uevent" file.
 */
#include <net/net_namespace.h>
#include <net/sock.h>
#include <tovek/capability.h>
#include <tovek/ctype.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kobject.h>
#include <tovek/list.h>
#include <tovek/mutex.h>
#include <tovek/netlink.h>
#include <tovek/skbuff.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/user_namespace.h>
#include <tovek/uuid.h>
#include <uapi/tovek/errno.h>

extern "C" {
DEFINE_MUTEX(uevent_sock_mutex);
u64 uevent_seqnum;
}

namespace {

/* The sockets of the namespaces owned by the initial user namespace. */
struct list_head uevent_sock_list __guarded_by(uevent_sock_mutex) = LIST_HEAD_INIT(uevent_sock_list);

/* Indexed by enum kobject_action. */
constexpr const char *const kobject_actions[] = {
	"add",
	"remove",
	"change",
	"move",
	"online",
	"offline",
	"bind",
	"unbind",
};
static_assert(ARRAY_SIZE(kobject_actions) == KOBJ_MAX);

/* Drops one trailing newline or NUL of written text. */
size_t trim_count(const char *buf, size_t count)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	return count;
}

/*
 * The action word of written text, which must be one of the action
 * strings exactly; *args is the text after the first blank, or NULL.
 */
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
	count = trim_count(buf, count);
	if (!count)
		return -EINVAL;

	const char *args_start = strnchr(buf, count, ' ');
	size_t count_first = count;
	if (args_start) {
		count_first = static_cast<size_t>(args_start - buf);
		args_start++;
	}
	for (int action = 0; action < KOBJ_MAX; action++) {
		const char *s = kobject_actions[action];
		if (strlen(s) != count_first || strncmp(s, buf, count_first))
			continue;
		*args = args_start;
		*type = static_cast<enum kobject_action>(action);
		return 0;
	}
	return -EINVAL;
}

/* The end of a word of letters and digits ending at delim or at buf_end; NULL when empty or invalid. */
const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
	const char *next = buf;
	while (next <= buf_end && *next != delim) {
		if (!isalnum(*next++))
			return nullptr;
	}
	return next == buf ? nullptr : next;
}

/* Parses "UUID[ KEY=value]..." into a new environment; -EINVAL when it does not have that form. */
int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
	count = trim_count(buf, count);
	if (!count)
		return -EINVAL;

	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	if (count < UUID_STRING_LEN || !uuid_is_valid(buf) ||
	    add_uevent_var(env, "SYNTH_UUID=%.*s", UUID_STRING_LEN, buf))
		goto invalid;

	{
		const char *next = buf + UUID_STRING_LEN;
		const char *buf_end = buf + count - 1;
		while (next <= buf_end) {
			if (*next != ' ')
				goto invalid;
			const char *key = ++next;
			if (key > buf_end)
				goto invalid;
			next = action_arg_word_end(key, buf_end, '=');
			if (!next || next > buf_end || *next != '=')
				goto invalid;
			int key_len = static_cast<int>(next - key);
			const char *value = ++next;
			if (value > buf_end)
				goto invalid;
			next = action_arg_word_end(value, buf_end, ' ');
			if (!next)
				goto invalid;
			if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, static_cast<int>(next - value), value))
				goto invalid;
		}
	}
	*ret_env = env;
	return 0;

invalid:
	kfree(env);
	return -EINVAL;
}

/* Deletes every MODALIAS= variable, closing the gaps it leaves in buf and envp. */
void zap_modalias_env(struct kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";

	for (int i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}
		int len = static_cast<int>(strlen(env->envp[i])) + 1;
		if (i != env->envp_idx - 1) {
			// Exactly the strings after this one move down, no byte beyond buflen.
			int tail = env->buflen - static_cast<int>(env->envp[i + 1] - env->buf);
			memmove(env->envp[i], env->envp[i + 1], tail);
			for (int j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		env->envp_idx--;
		env->buflen -= len;
	}
}

/* The datagram: "action@devpath" and its NUL, then every variable with its NUL. */
struct sk_buff *alloc_uevent_skb(struct kobj_uevent_env *env, const char *action_string, const char *devpath)
{
	unsigned int len = static_cast<unsigned int>(strlen(action_string) + strlen(devpath) + 2);
	struct sk_buff *skb = alloc_skb(len + static_cast<unsigned int>(env->buflen), GFP_KERNEL);
	if (!skb)
		return nullptr;

	auto *scratch = static_cast<char *>(skb_put(skb, len));
	snprintf(scratch, len, "%s@%s", action_string, devpath);
	skb_put_data(skb, env->buf, static_cast<unsigned int>(env->buflen));

	struct netlink_skb_parms *parms = &NETLINK_CB(skb);
	parms->creds.uid = GLOBAL_ROOT_UID;
	parms->creds.gid = GLOBAL_ROOT_GID;
	parms->dst_group = 1;
	parms->portid = 0;
	return skb;
}

/* Overruns and the absence of receivers are not the sender's failure. */
int broadcast_result(int ret)
{
	return ret == -ENOBUFS || ret == -ESRCH ? 0 : ret;
}

/* An untagged event goes to every listened-to socket of the list; the datagram is built once. */
int uevent_net_broadcast_untagged(struct kobj_uevent_env *env, const char *action_string, const char *devpath)
	__must_hold(uevent_sock_mutex)
{
	struct sk_buff *skb = nullptr;
	int retval = 0;
	struct uevent_sock *ue_sk;

	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		struct sock *uevent_sock = ue_sk->sk;
		if (!netlink_has_listeners(uevent_sock, 1))
			continue;
		if (!skb) {
			retval = -ENOMEM;
			skb = alloc_uevent_skb(env, action_string, devpath);
			if (!skb)
				continue;
		}
		retval = broadcast_result(netlink_broadcast(uevent_sock, skb_get(skb), 0, 1, GFP_KERNEL));
	}
	consume_skb(skb);
	return retval;
}

/* A tagged event goes to its own namespace's socket only, sent as that namespace's root. */
int uevent_net_broadcast_tagged(struct sock *usk, struct kobj_uevent_env *env, const char *action_string,
				const char *devpath) __must_hold(uevent_sock_mutex)
{
	struct sk_buff *skb = alloc_uevent_skb(env, action_string, devpath);
	if (!skb)
		return -ENOMEM;

	struct user_namespace *owning_user_ns = sock_net(usk)->user_ns;
	if (owning_user_ns != &init_user_ns) {
		struct netlink_skb_parms *parms = &NETLINK_CB(skb);
		kuid_t root_uid = make_kuid(owning_user_ns, 0);
		kgid_t root_gid = make_kgid(owning_user_ns, 0);
		if (uid_valid(root_uid))
			parms->creds.uid = root_uid;
		if (gid_valid(root_gid))
			parms->creds.gid = root_gid;
	}
	return broadcast_result(netlink_broadcast(usk, skb, 0, 1, GFP_KERNEL));
}

int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
				 const char *devpath) __must_hold(uevent_sock_mutex)
{
	struct net *net = nullptr;
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);

	// A set member without tagged parent may still sit below a tagged set.
	if (!ops && kobj->kset) {
		struct kobject *ksobj = &kobj->kset->kobj;
		if (ksobj->parent)
			ops = kobj_ns_ops(ksobj->parent);
	}
	if (ops && ops->netlink_ns && kobj->ktype && kobj->ktype->namespace_ && ops->type == KOBJ_NS_TYPE_NET)
		net = static_cast<struct net *>(const_cast<void *>(kobj->ktype->namespace_(kobj)));

	if (!net)
		return uevent_net_broadcast_untagged(env, action_string, devpath);
	return uevent_net_broadcast_tagged(net->uevent_sock->sk, env, action_string, devpath);
}

/* Re-broadcasts a received message with a fresh sequence number appended. */
int uevent_net_broadcast(struct sock *usk, struct sk_buff *skb, struct netlink_ext_ack *extack)
	__must_hold(uevent_sock_mutex)
{
	char buf[sizeof("SEQNUM=") + 21];
	int ret = snprintf(buf, sizeof(buf), "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
	if (ret < 0 || static_cast<size_t>(ret) >= sizeof(buf))
		return -ENOMEM;
	ret++;

	if (skb->len + static_cast<unsigned int>(ret) > UEVENT_BUFFER_SIZE) {
		NL_SET_ERR_MSG(extack, "uevent message too big");
		return -EINVAL;
	}

	struct sk_buff *skbc = skb_copy_expand(skb, 0, ret, GFP_KERNEL);
	if (!skbc)
		return -ENOMEM;
	skb_put_data(skbc, buf, static_cast<unsigned int>(ret));
	// The payload goes out as it came, without its netlink header.
	skb_pull(skbc, NLMSG_HDRLEN);

	struct netlink_skb_parms *parms = &NETLINK_CB(skbc);
	parms->dst_group = 1;
	parms->portid = 0;
	return broadcast_result(netlink_broadcast(usk, skbc, 0, 1, GFP_KERNEL));
}

struct pernet_operations uevent_net_ops = {
	.list = LIST_HEAD_INIT(uevent_net_ops.list),
	.init = uevent_net_init,
	.exit = uevent_net_exit,
};

int kobject_uevent_init(void)
{
	return register_pernet_subsys(&uevent_net_ops);
}

} // namespace

postcore_initcall(kobject_uevent_init);

extern "C" {

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= static_cast<int>(ARRAY_SIZE(env->envp))) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}

	size_t room = sizeof(env->buf) - static_cast<size_t>(env->buflen);
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], room, format, args);
	va_end(args);

	if (len < 0 || static_cast<size_t>(len) >= room) {
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}

	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, const char *const envp_ext[])
{
	const char *action_string = kobject_actions[action];
	const struct kset_uevent_ops *uevent_ops;
	struct kobj_uevent_env *env;
	const char *subsystem;
	struct kobject *top_kobj;
	struct kset *kset;
	char *devpath = nullptr;
	int retval;

	// Marked at once, whatever happens below, so the last put never sends a second one.
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

	top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset) {
		pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n", kobject_name(kobj), kobj,
			 __func__);
		return -EINVAL;
	}

	kset = top_kobj->kset;
	uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress) {
		pr_debug("kobject: '%s' (%p): %s: uevent_suppress caused the event to drop!\n", kobject_name(kobj),
			 kobj, __func__);
		return 0;
	}
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj)) {
		pr_debug("kobject: '%s' (%p): %s: filter function caused the event to drop!\n", kobject_name(kobj),
			 kobj, __func__);
		return 0;
	}

	subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj) : kobject_name(&kset->kobj);
	if (!subsystem) {
		pr_debug("kobject: '%s' (%p): %s: unset subsystem caused the event to drop!\n", kobject_name(kobj),
			 kobj, __func__);
		return 0;
	}

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	for (int i = 0; envp_ext && envp_ext[i]; i++) {
		retval = add_uevent_var(env, "%s", envp_ext[i]);
		if (retval)
			goto exit;
	}

	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval) {
			pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj, __func__,
				 retval);
			goto exit;
		}
	}

	switch (action) {
	case KOBJ_ADD:
		// Sending may still fail; the last put must send "remove" all the same.
		kobj->state_add_uevent_sent = 1;
		break;
	case KOBJ_UNBIND:
		zap_modalias_env(env);
		break;
	default:
		break;
	}

	mutex_lock(&uevent_sock_mutex);
	// The number is consumed even when it does not fit.
	retval = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
	if (!retval)
		retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);
	mutex_unlock(&uevent_sock_mutex);

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	static const char *const no_uuid_envp[] = { "SYNTH_UUID=0", nullptr };
	enum kobject_action action;
	const char *action_args;
	struct kobj_uevent_env *env;
	const char *msg = nullptr;
	int r;

	r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string\n";
		goto out;
	}

	if (!action_args) {
		r = kobject_uevent_env(kobj, action, no_uuid_envp);
		goto out;
	}

	r = kobject_action_args(action_args, count - static_cast<size_t>(action_args - buf), &env);
	if (r == -EINVAL) {
		msg = "incorrect uevent action arguments\n";
		goto out;
	}
	if (r)
		goto out;

	r = kobject_uevent_env(kobj, action, env->envp);
	kfree(env);

out:
	if (r) {
		char *devpath = kobject_get_path(kobj, GFP_KERNEL);
		pr_warn("synth uevent: %s: %s", devpath ? devpath : "unknown device", msg ? msg : "failed to send uevent");
		kfree(devpath);
	}
	return r;
}

int uevent_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = 1,
		.flags = NL_CFG_F_NONROOT_RECV,
		.input = uevent_net_rcv,
	};

	auto *ue_sk = static_cast<struct uevent_sock *>(kzalloc(sizeof(struct uevent_sock), GFP_KERNEL));
	if (!ue_sk)
		return -ENOMEM;

	ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!ue_sk->sk) {
		pr_err("kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	net->uevent_sock = ue_sk;

	// Untagged events reach only the namespaces the initial user namespace owns.
	if (sock_net(ue_sk->sk)->user_ns == &init_user_ns) {
		mutex_lock(&uevent_sock_mutex);
		list_add_tail(&ue_sk->list, &uevent_sock_list);
		mutex_unlock(&uevent_sock_mutex);
	}
	return 0;
}

void uevent_net_exit(struct net *net)
{
	struct uevent_sock *ue_sk = net->uevent_sock;

	if (sock_net(ue_sk->sk)->user_ns == &init_user_ns) {
		mutex_lock(&uevent_sock_mutex);
		list_del(&ue_sk->list);
		mutex_unlock(&uevent_sock_mutex);
	}
	netlink_kernel_release(ue_sk->sk);
	net->uevent_sock = nullptr;
	kfree(ue_sk);
}

int uevent_net_rcv_skb(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);

	if (!netlink_ns_capable(skb, net->user_ns, CAP_SYS_ADMIN)) {
		NL_SET_ERR_MSG(extack, "missing CAP_SYS_ADMIN capability");
		return -EPERM;
	}

	mutex_lock(&uevent_sock_mutex);
	int ret = uevent_net_broadcast(net->uevent_sock->sk, skb, extack);
	mutex_unlock(&uevent_sock_mutex);
	return ret;
}

void uevent_net_rcv(struct sk_buff *skb)
{
	netlink_rcv_skb(skb, &uevent_net_rcv_skb);
}

}
