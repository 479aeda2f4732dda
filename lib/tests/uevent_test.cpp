/*
 * uevents: the environment's limits, what a datagram carries and in which
 * order, the events a kset drops or changes, sequence numbers with and
 * without listeners, synthetic events written as text, messages received
 * from user space, and the per-namespace sockets.
 */
#include "../../kernel/tests/cred_fixture.h"
#include "dynamic_debug_fixture.h"
#include "kobject_fixture.h"

#include <net/net_namespace.h>
#include <net/sock.h>
#include <tovek/kernel.h>
#include <tovek/kobject.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm_types.h>
#include <tovek/netlink.h>
#include <tovek/sched.h>
#include <tovek/skbuff.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/user_namespace.h>
#include <uapi/tovek/errno.h>
#include <uapi/tovek/netlink.h>

using namespace kobj_test;

namespace {

/* What the kset's uevent callback of the current case does. */
struct set_behaviour {
	bool filter_drops;
	bool no_name;
	int uevent_ret;
	int extra_vars;             // "X<n>=<n>" variables the callback adds
	const char *const *vars;    // more variables it adds, NULL-terminated
};
set_behaviour behave;

int test_filter(struct kset *kset, const struct kobject *kobj)
{
	return !behave.filter_drops;
}

const char *test_name(struct kset *kset, struct kobject *kobj)
{
	return behave.no_name ? nullptr : "ktsub";
}

int test_uevent(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env)
{
	for (int i = 0; i < behave.extra_vars; i++) {
		int err = add_uevent_var(env, "X%d=%d", i, i);
		if (err)
			return err;
	}
	for (int i = 0; behave.vars && behave.vars[i]; i++) {
		int err = add_uevent_var(env, "%s", behave.vars[i]);
		if (err)
			return err;
	}
	return behave.uevent_ret;
}

const struct kset_uevent_ops test_ops = {
	.filter = test_filter,
	.name = test_name,
	.uevent = test_uevent,
};

/* A set "a" at the root with the test callbacks, and its member "b": path /a/b. */
struct event_fixture {
	struct kset *a;
	struct tobj b;

	event_fixture()
	{
		memset(&behave, 0, sizeof(behave));
		a = kset_create_and_add("a", &test_ops, nullptr);
		tobj_init(&b);
		if (a) {
			b.kobj.kset = a;
			if (kobject_add(&b.kobj, nullptr, "b"))
				b.kobj.kset = nullptr;
		}
	}
	~event_fixture()
	{
		// No "remove" may go out with the next case's listener.
		b.kobj.state_remove_uevent_sent = 1;
		kobject_put(&b.kobj);
		kset_unregister(a);
	}
	bool ok() const { return a && b.kobj.state_in_sysfs; }
	event_fixture(const event_fixture &) = delete;
	event_fixture &operator=(const event_fixture &) = delete;
};


} // namespace

KTEST(uevent, no_kset_up_the_ancestry_gives_einval_and_sends_nothing)
{
	struct tobj p, c;
	tobj_init(&p);
	tobj_init(&c);
	ASSERT_EQ(kobject_add(&p.kobj, nullptr, "kt_lonely"), 0);
	ASSERT_EQ(kobject_add(&c.kobj, &p.kobj, "child"), 0);
	u64 before = seqnum();
	{
		listener l;
		EXPECT_EQ(kobject_uevent(&c.kobj, KOBJ_CHANGE), -EINVAL);
		EXPECT_EQ(l.count, 0);
	}
	EXPECT_EQ(seqnum(), before);
	kobject_put(&c.kobj);
	kobject_put(&p.kobj);
}

KTEST(uevent, without_listener_the_result_is_0_and_the_number_still_grows)
{
	event_fixture f;
	ASSERT_TRUE(f.ok());
	u64 before = seqnum();
	EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_CHANGE), 0);
	EXPECT_EQ(seqnum(), before + 1);
	EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_ONLINE), 0);
	EXPECT_EQ(seqnum(), before + 2);
}

KTEST(uevent, datagram_carries_header_variables_in_order_and_sender_fields)
{
	event_fixture f;
	ASSERT_TRUE(f.ok());
	static const char *const from_set[] = { "FROMSET=1", nullptr };
	behave.vars = from_set;
	const char *const ext[] = { "EXT1=a", "EXT2=b", nullptr };

	listener l;
	EXPECT_EQ(kobject_uevent_env(&f.b.kobj, KOBJ_ADD, ext), 0);
	ASSERT_EQ(l.count, 1);
	u64 n = seqnum();
	char seq[32];
	snprintf(seq, sizeof(seq), "SEQNUM=%llu", static_cast<unsigned long long>(n));

	const datagram &d = l.got[0];
	static const char *const expected[] = { "ACTION=add", "DEVPATH=/a/b", "SUBSYSTEM=ktsub", "EXT1=a", "EXT2=b",
						"FROMSET=1" };
	EXPECT_STREQ(d.header(), "add@/a/b");
	for (size_t i = 0; i < ARRAY_SIZE(expected); i++)
		EXPECT_STREQ(d.var(static_cast<int>(i)), expected[i]);
	EXPECT_STREQ(d.var(6), seq);
	EXPECT_EQ(d.nr_vars(), 7);
	// Header and every variable, each with its NUL, and nothing else.
	EXPECT_EQ(d.len, static_cast<unsigned int>(d.var(6) - d.data) + strlen(seq) + 1);
	EXPECT_EQ(d.parms.portid, 0U);
	EXPECT_EQ(d.parms.dst_group, 1U);
	EXPECT_EQ(__kuid_val(d.parms.creds.uid), 0U);
	EXPECT_EQ(__kgid_val(d.parms.creds.gid), 0U);
	EXPECT_TRUE(d.sk == init_net.uevent_sock->sk);
	EXPECT_EQ(f.b.kobj.state_add_uevent_sent, 1U);
}

KTEST(uevent, the_set_names_the_subsystem_without_a_name_callback)
{
	static const struct kset_uevent_ops no_name_ops = {};
	struct kset *set = kset_create_and_add("kt_plain", &no_name_ops, nullptr);
	ASSERT_TRUE(set != nullptr);
	struct tobj o;
	tobj_init(&o);
	o.kobj.kset = set;
	ASSERT_EQ(kobject_add(&o.kobj, nullptr, "o"), 0);
	{
		listener l;
		EXPECT_EQ(kobject_uevent(&o.kobj, KOBJ_BIND), 0);
		ASSERT_EQ(l.count, 1);
		EXPECT_GE(l.got[0].find("SUBSYSTEM=kt_plain"), 0);
	}
	kobject_put(&o.kobj);
	kset_unregister(set);
}

static const struct {
	const char *why;
	bool suppress, filter_drops, no_name;
	int uevent_ret;
	int ret;
} dropped_cases[] = {
	{ "uevent_suppress caused the event to drop!", true, false, false, 0, 0 },
	{ "filter function caused the event to drop!", false, true, false, 0, 0 },
	{ "unset subsystem caused the event to drop!", false, false, true, 0, 0 },
	{ "uevent() returned -16", false, false, false, -EBUSY, -EBUSY },
};

KTEST_TABLE(uevent, dropped_events_send_nothing_and_take_no_number, dropped_cases, c)
{
	event_fixture f;
	ASSERT_TRUE(f.ok());
	behave.filter_drops = c.filter_drops;
	behave.no_name = c.no_name;
	behave.uevent_ret = c.uevent_ret;
	f.b.kobj.uevent_suppress = c.suppress;
	u64 before = seqnum();

	listener l;
	scoped_ddebug dd("module kobject_uevent");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_ADD), c.ret);
	ktest_capture_stop();
	EXPECT_EQ(l.count, 0);
	EXPECT_EQ(seqnum(), before);
	EXPECT_EQ(ktest_capture_count(c.why), 1);
	EXPECT_EQ(f.b.kobj.state_add_uevent_sent, 0U);
}

KTEST(uevent, remove_is_marked_sent_even_when_dropped)
{
	event_fixture f;
	ASSERT_TRUE(f.ok());
	f.b.kobj.uevent_suppress = 1;
	EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_REMOVE), 0);
	EXPECT_EQ(f.b.kobj.state_remove_uevent_sent, 1U);
}

KTEST(uevent, thirty_two_variables_with_seqnum_last_fit_a_33rd_does_not)
{
	event_fixture f;
	ASSERT_TRUE(f.ok());
	// ACTION, DEVPATH and SUBSYSTEM, then the callback's: SEQNUM is the 32nd.
	behave.extra_vars = 28;
	{
		listener l;
		EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_CHANGE), 0);
		ASSERT_EQ(l.count, 1);
		EXPECT_EQ(l.got[0].nr_vars(), 32);
		EXPECT_EQ(l.got[0].find_prefix("SEQNUM="), 31);
	}

	behave.extra_vars = 29;
	u64 before = seqnum();
	listener l;
	ktest_capture_start();
	EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_CHANGE), -ENOMEM);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("add_uevent_var: too many keys\n"), 1);
	EXPECT_EQ(l.count, 0);
	// The number was taken before the variable failed.
	EXPECT_EQ(seqnum(), before + 1);
}

KTEST(uevent, a_variable_ending_at_byte_2048_fits_one_more_does_not)
{
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	ASSERT_TRUE(env != nullptr);
	static char text[UEVENT_BUFFER_SIZE];

	// "A=" and 2045 letters and the NUL: exactly the whole buffer.
	memset(text, 'x', 2045);
	text[2045] = '\0';
	EXPECT_EQ(add_uevent_var(env, "A=%s", text), 0);
	EXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE);
	EXPECT_EQ(env->envp_idx, 1);
	EXPECT_TRUE(env->envp[0] == env->buf);

	memset(env, 0, sizeof(*env));
	text[2046] = '\0';
	text[2045] = 'x';
	ktest_capture_start();
	EXPECT_EQ(add_uevent_var(env, "A=%s", text), -ENOMEM);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("add_uevent_var: buffer size too small\n"), 1);
	EXPECT_EQ(env->buflen, 0);
	EXPECT_EQ(env->envp_idx, 0);

	// Full at byte 2048, even an empty variable no longer fits.
	memset(env, 0, sizeof(*env));
	text[2045] = '\0';
	ASSERT_EQ(add_uevent_var(env, "A=%s", text), 0);
	ktest_capture_start();
	EXPECT_EQ(add_uevent_var(env, "%s", ""), -ENOMEM);
	ktest_capture_stop();
	EXPECT_EQ(env->envp_idx, 1);
	kfree(env);
}

KTEST(uevent, unbind_carries_no_modalias_and_keeps_the_rest_in_order)
{
	event_fixture f;
	ASSERT_TRUE(f.ok());
	static const char *const vars[] = { "A=1", "MODALIAS=first", "B=2", "MODALIAS=second", "C=3", nullptr };
	behave.vars = vars;

	listener l;
	EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_UNBIND), 0);
	ASSERT_EQ(l.count, 1);
	const datagram &d = l.got[0];
	EXPECT_EQ(d.find_prefix("MODALIAS="), -1);
	static const char *const expected[] = { "ACTION=unbind", "DEVPATH=/a/b", "SUBSYSTEM=ktsub", "A=1", "B=2",
						"C=3" };
	for (size_t i = 0; i < ARRAY_SIZE(expected); i++)
		EXPECT_STREQ(d.var(static_cast<int>(i)), expected[i]);
	EXPECT_EQ(d.find_prefix("SEQNUM="), 6);
	EXPECT_EQ(d.nr_vars(), 7);

	// Other actions keep them.
	EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_BIND), 0);
	ASSERT_EQ(l.count, 2);
	EXPECT_EQ(l.got[1].find("MODALIAS=first"), 4);
	EXPECT_EQ(l.got[1].find("MODALIAS=second"), 6);
}

#define UUID "0123abcd-4567-89ef-ABCD-0123456789ab"

static const struct {
	const char *text;
	size_t count; // 0: strlen(text)
	int ret;
	const char *header;  // the event sent, or NULL
	const char *var1;    // the first variable after SUBSYSTEM
	const char *var2;    // the next one, or NULL
	const char *message; // the warning, or NULL
} synth_cases[] = {
	{ "add\n", 0, 0, "add@/a/b", "SYNTH_UUID=0", nullptr, nullptr },
	{ "remove", 0, 0, "remove@/a/b", "SYNTH_UUID=0", nullptr, nullptr },
	{ "offline\0", 8, 0, "offline@/a/b", "SYNTH_UUID=0", nullptr, nullptr },
	{ "ad", 0, -EINVAL, nullptr, nullptr, nullptr, "synth uevent: /a/b: unknown uevent action string\n" },
	{ "addx", 0, -EINVAL, nullptr, nullptr, nullptr, "synth uevent: /a/b: unknown uevent action string\n" },
	{ "\n", 0, -EINVAL, nullptr, nullptr, nullptr, "synth uevent: /a/b: unknown uevent action string\n" },
	{ "add 0123abcd-4567-89ef-ABCD-0123456789a", 0, -EINVAL, nullptr, nullptr, nullptr,
	  "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "add \n", 0, -EINVAL, nullptr, nullptr, nullptr, "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "change " UUID " ABC=1", 0, 0, "change@/a/b", "SYNTH_UUID=" UUID, "SYNTH_ARG_ABC=1", nullptr },
	{ "change " UUID "\n", 0, 0, "change@/a/b", "SYNTH_UUID=" UUID, nullptr, nullptr },
	{ "change 0123abcd-4567-89ef-ABCD-0123456789ag", 0, -EINVAL, nullptr, nullptr, nullptr,
	  "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "change " UUID "ABC=1", 0, -EINVAL, nullptr, nullptr, nullptr,
	  "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "change " UUID "  ABC=1", 0, -EINVAL, nullptr, nullptr, nullptr,
	  "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "change " UUID " ABC", 0, -EINVAL, nullptr, nullptr, nullptr,
	  "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "change " UUID " ABC=", 0, -EINVAL, nullptr, nullptr, nullptr,
	  "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "change " UUID " =1", 0, -EINVAL, nullptr, nullptr, nullptr,
	  "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "change " UUID " A_B=1", 0, -EINVAL, nullptr, nullptr, nullptr,
	  "synth uevent: /a/b: incorrect uevent action arguments\n" },
	{ "change " UUID " A=1 B=2", 0, 0, "change@/a/b", "SYNTH_UUID=" UUID, "SYNTH_ARG_A=1", nullptr },
};

KTEST_TABLE(uevent, synthetic_events_from_written_text, synth_cases, c)
{
	event_fixture f;
	ASSERT_TRUE(f.ok());
	size_t count = c.count ? c.count : strlen(c.text);

	listener l;
	ktest_capture_start();
	EXPECT_EQ(kobject_synth_uevent(&f.b.kobj, c.text, count), c.ret);
	ktest_capture_stop();
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	else
		EXPECT_EQ(ktest_capture_count("synth uevent:"), 0);
	if (!c.header) {
		EXPECT_EQ(l.count, 0);
		return;
	}
	ASSERT_EQ(l.count, 1);
	EXPECT_STREQ(l.got[0].header(), c.header);
	EXPECT_STREQ(l.got[0].var(3), c.var1);
	if (c.var2)
		EXPECT_STREQ(l.got[0].var(4), c.var2);
}

namespace {

/* A request as user space would send it: header, "action@path", variables. */
struct sk_buff *request(const char *payload, size_t payload_len, size_t pad_to, struct sock *sk)
{
	size_t msg_len = max(static_cast<size_t>(NLMSG_HDRLEN) + payload_len, pad_to);
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(msg_len), GFP_KERNEL);
	if (!skb)
		return nullptr;
	auto *nlh = static_cast<struct nlmsghdr *>(skb_put_zero(skb, static_cast<unsigned int>(msg_len)));
	nlh->nlmsg_len = static_cast<u32>(msg_len);
	nlh->nlmsg_type = NLMSG_MIN_TYPE;
	nlh->nlmsg_flags = NLM_F_REQUEST;
	memcpy(reinterpret_cast<char *>(nlh) + NLMSG_HDRLEN, payload, payload_len);
	NETLINK_CB(skb).sk = sk;
	NETLINK_CB(skb).portid = 77;
	return skb;
}

const char user_event[] = "change@/devices/x\0ACTION=change\0DEVPATH=/devices/x\0SUBSYSTEM=x";

} // namespace

KTEST(uevent, received_message_is_rebroadcast_with_a_fresh_number)
{
	struct sock *sk = init_net.uevent_sock->sk;
	struct sk_buff *skb = request(user_event, sizeof(user_event), 0, sk);
	ASSERT_TRUE(skb != nullptr);
	struct netlink_ext_ack extack = {};

	listener l;
	EXPECT_EQ(uevent_net_rcv_skb(skb, nlmsg_hdr(skb), &extack), 0);
	ASSERT_EQ(l.count, 1);
	const datagram &d = l.got[0];
	char seq[32];
	int n = snprintf(seq, sizeof(seq), "SEQNUM=%llu", static_cast<unsigned long long>(seqnum()));
	// The payload as sent, without its netlink header, then the number.
	EXPECT_EQ(d.len, sizeof(user_event) + n + 1);
	EXPECT_EQ(memcmp(d.data, user_event, sizeof(user_event)), 0);
	EXPECT_STREQ(d.data + sizeof(user_event), seq);
	EXPECT_EQ(d.parms.portid, 0U);
	EXPECT_EQ(d.parms.dst_group, 1U);
	EXPECT_TRUE(extack._msg == nullptr);
	consume_skb(skb);
}

KTEST(uevent, received_message_of_2040_bytes_is_too_big)
{
	struct sock *sk = init_net.uevent_sock->sk;
	struct sk_buff *skb = request(user_event, sizeof(user_event), 2040, sk);
	ASSERT_TRUE(skb != nullptr);
	ASSERT_EQ(skb->len, 2040U);
	struct netlink_ext_ack extack = {};
	u64 before = seqnum();

	listener l;
	EXPECT_EQ(uevent_net_rcv_skb(skb, nlmsg_hdr(skb), &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "uevent message too big");
	EXPECT_EQ(l.count, 0);
	EXPECT_EQ(seqnum(), before + 1);
	consume_skb(skb);
}

KTEST(uevent, received_message_from_a_user_task_needs_cap_sys_admin)
{
	struct sock *sk = init_net.uevent_sock->sk;
	struct sk_buff *skb = request(user_event, sizeof(user_event), 0, sk);
	ASSERT_TRUE(skb != nullptr);
	struct netlink_ext_ack extack = {};
	u64 before = seqnum();

	listener l;
	int ret;
	{
		unprivileged_scope user;
		ret = uevent_net_rcv_skb(skb, nlmsg_hdr(skb), &extack);
	}
	EXPECT_EQ(ret, -EPERM);
	EXPECT_STREQ(extack._msg, "missing CAP_SYS_ADMIN capability");
	EXPECT_EQ(l.count, 0);
	EXPECT_EQ(seqnum(), before);
	consume_skb(skb);
}

KTEST(uevent, socket_input_walks_every_request_of_a_buffer)
{
	struct sock *sk = init_net.uevent_sock->sk;
	const char first[] = "add@/x\0ACTION=add";
	const char second[] = "remove@/y\0ACTION=remove";
	size_t len1 = NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(first)), len2 = NLMSG_HDRLEN + sizeof(second);
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(len1 + len2), GFP_KERNEL);
	ASSERT_TRUE(skb != nullptr);
	const struct {
		const char *payload;
		size_t size, len;
	} msgs[] = { { first, sizeof(first), len1 }, { second, sizeof(second), len2 } };
	for (const auto &m : msgs) {
		auto *nlh = static_cast<struct nlmsghdr *>(skb_put_zero(skb, static_cast<unsigned int>(m.len)));
		nlh->nlmsg_len = static_cast<u32>(NLMSG_HDRLEN + m.size);
		nlh->nlmsg_type = NLMSG_MIN_TYPE;
		nlh->nlmsg_flags = NLM_F_REQUEST;
		memcpy(reinterpret_cast<char *>(nlh) + NLMSG_HDRLEN, m.payload, m.size);
	}
	NETLINK_CB(skb).sk = sk;

	listener l;
	uevent_net_rcv(skb);
	ASSERT_EQ(l.count, 2);
	EXPECT_STREQ(l.got[0].header(), "add@/x");
	EXPECT_STREQ(l.got[1].header(), "remove@/y");
	consume_skb(skb);
}

KTEST(uevent, untagged_events_reach_the_namespaces_the_initial_user_namespace_owns)
{
	event_fixture f;
	ASSERT_TRUE(f.ok());
	static struct user_namespace other_user_ns = { .parent = &init_user_ns, .level = 1, .owner = KUIDT_INIT(1000) };
	static struct net second = { .user_ns = &init_user_ns, .uevent_sock = nullptr };
	static struct net foreign = { .user_ns = &other_user_ns, .uevent_sock = nullptr };
	ASSERT_EQ(uevent_net_init(&second), 0);
	ASSERT_EQ(uevent_net_init(&foreign), 0);

	{
		listener l;
		EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_CHANGE), 0);
		ASSERT_EQ(l.count, 2);
		EXPECT_TRUE(l.got[0].sk == init_net.uevent_sock->sk);
		EXPECT_TRUE(l.got[1].sk == second.uevent_sock->sk);
		EXPECT_EQ(l.got[0].len, l.got[1].len);
		EXPECT_EQ(memcmp(l.got[0].data, l.got[1].data, l.got[0].len), 0);
	}

	uevent_net_exit(&second);
	uevent_net_exit(&foreign);
	listener l;
	EXPECT_EQ(kobject_uevent(&f.b.kobj, KOBJ_CHANGE), 0);
	EXPECT_EQ(l.count, 1);
}

namespace {

struct net tagged_net = { .user_ns = &init_user_ns, .uevent_sock = nullptr };

const struct kobj_ns_type_operations *net_children(struct kobject *kobj)
{
	return &net_ns_ops;
}

const void *in_tagged_net(struct kobject *kobj)
{
	return &tagged_net;
}

const struct kobj_type net_parent_ktype = { .release = tobj_release, .child_ns_type = net_children };
const struct kobj_type net_device_ktype = { .release = tobj_release, .namespace_ = in_tagged_net };

} // namespace

KTEST(uevent, tagged_event_reaches_only_its_namespace)
{
	ASSERT_TRUE(ensure_net_ns_type() >= 0);
	ASSERT_EQ(uevent_net_init(&tagged_net), 0);
	struct kset *set = kset_create_and_add("kt_net", nullptr, nullptr);
	ASSERT_TRUE(set != nullptr);
	struct tobj parent, dev;
	tobj_init(&parent, &net_parent_ktype);
	tobj_init(&dev, &net_device_ktype);
	ASSERT_EQ(kobject_add(&parent.kobj, &set->kobj, "net"), 0);
	dev.kobj.kset = set;
	ASSERT_EQ(kobject_add(&dev.kobj, &parent.kobj, "eth0"), 0);

	{
		listener l;
		EXPECT_EQ(kobject_uevent(&dev.kobj, KOBJ_ADD), 0);
		ASSERT_EQ(l.count, 1);
		EXPECT_TRUE(l.got[0].sk == tagged_net.uevent_sock->sk);
		EXPECT_STREQ(l.got[0].header(), "add@/kt_net/net/eth0");
	}

	dev.kobj.state_remove_uevent_sent = 1;
	kobject_put(&dev.kobj);
	kobject_put(&parent.kobj);
	kset_unregister(set);
	uevent_net_exit(&tagged_net);
}
