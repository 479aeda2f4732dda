/*
 * kobjects and ksets: names, add and its failures, paths, rename and
 * move with their "move" events, the order of the last put's clean-up,
 * set membership and look-up, attribute files and dispatch, and the
 * namespace-type registry.
 */
#include "dynamic_debug_fixture.h"
#include "kobject_fixture.h"

#include <tovek/kernel.h>
#include <tovek/kernfs.h>
#include <tovek/kobject.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/sysfs.h>
#include <uapi/tovek/errno.h>

using namespace kobj_test;

KTEST(kobject, init_refuses_null_object_and_null_type)
{
	struct tobj o;
	memset(&o, 0, sizeof(o));

	ktest_capture_start();
	kobject_init(nullptr, &tobj_ktype);
	kobject_init(&o.kobj, nullptr);
	ktest_capture_stop();

	EXPECT_EQ(ktest_capture_count("): invalid kobject pointer!"), 1);
	EXPECT_EQ(ktest_capture_count("): must have a ktype to be initialized properly!"), 1);
	// Refused, not half done: the object stays uninitialised.
	EXPECT_EQ(o.kobj.state_initialized, 0U);
	EXPECT_TRUE(o.kobj.ktype == nullptr);
}

KTEST(kobject, name_with_slash_is_stored_with_bang)
{
	struct tobj o;
	tobj_init(&o);
	ASSERT_EQ(kobject_add(&o.kobj, nullptr, "eth/%d", 0), 0);
	EXPECT_STREQ(kobject_name(&o.kobj), "eth!0");
	EXPECT_TRUE(in_sysfs(sysfs_root_kn, "eth!0"));

	// A NULL format keeps the name it has.
	EXPECT_EQ(kobject_set_name(&o.kobj, nullptr), 0);
	EXPECT_STREQ(kobject_name(&o.kobj), "eth!0");

	kobject_put(&o.kobj);
	EXPECT_EQ(o.released, 1);
	EXPECT_FALSE(in_sysfs(sysfs_root_kn, "eth!0"));
}

KTEST(kobject, empty_name_is_refused_and_put_still_releases)
{
	struct tobj o;
	tobj_init(&o);

	ktest_capture_start();
	int err = kobject_add(&o.kobj, nullptr, "%s", "");
	ktest_capture_stop();

	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(ktest_capture_count("attempted to be registered with empty name!"), 1);
	EXPECT_EQ(o.kobj.state_in_sysfs, 0U);
	EXPECT_EQ(o.released, 0);
	kobject_put(&o.kobj);
	EXPECT_EQ(o.released, 1);
}

KTEST(kobject, add_of_uninitialised_object_is_refused)
{
	struct tobj o;
	memset(&o, 0, sizeof(o));

	ktest_capture_start();
	int err = kobject_add(&o.kobj, nullptr, "never");
	ktest_capture_stop();

	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(ktest_capture_count("tried to add an uninitialized object, something is seriously wrong."), 1);
	EXPECT_FALSE(in_sysfs(sysfs_root_kn, "never"));
	EXPECT_EQ(kobject_add(nullptr, nullptr, "never"), -EINVAL);
}

KTEST(kobject, second_object_of_one_name_under_one_parent_fails_with_eexist)
{
	struct tobj a, b1, b2;
	tobj_init(&a);
	tobj_init(&b1);
	tobj_init(&b2);
	ASSERT_EQ(kobject_add(&a.kobj, nullptr, "kt_dup_parent"), 0);
	ASSERT_EQ(kobject_add(&b1.kobj, &a.kobj, "dup"), 0);
	unsigned int parent_count = count_of(&a.kobj);

	ktest_capture_start();
	int err = kobject_add(&b2.kobj, &a.kobj, "dup");
	ktest_capture_stop();

	EXPECT_EQ(err, -EEXIST);
	EXPECT_EQ(ktest_capture_count("kobject_add_internal failed for dup with -EEXIST, don't try to register "
				      "things with the same name in the same directory.\n"),
		  1);
	// The loser is unlinked and keeps its name and reference; the first is untouched.
	EXPECT_TRUE(b2.kobj.parent == nullptr);
	EXPECT_EQ(b2.kobj.state_in_sysfs, 0U);
	EXPECT_STREQ(kobject_name(&b2.kobj), "dup");
	EXPECT_EQ(count_of(&a.kobj), parent_count);
	EXPECT_TRUE(b1.kobj.parent == &a.kobj);
	EXPECT_TRUE(in_sysfs(a.kobj.sd, "dup"));

	kobject_put(&b2.kobj);
	EXPECT_EQ(b2.released, 1);
	kobject_put(&b1.kobj);
	kobject_put(&a.kobj);
	EXPECT_EQ(b1.released + a.released, 2);
}

KTEST(kobject, add_below_a_parent_without_directory_fails_with_enoent)
{
	struct tobj p, c;
	tobj_init(&p);
	tobj_init(&c);
	ASSERT_EQ(kobject_set_name(&p.kobj, "kt_no_dir"), 0);

	ktest_capture_start();
	int err = kobject_add(&c.kobj, &p.kobj, "child");
	ktest_capture_stop();

	EXPECT_EQ(err, -ENOENT);
	EXPECT_EQ(ktest_capture_count("kobject_add_internal failed for child (error: -2 parent: kt_no_dir)\n"), 1);
	EXPECT_EQ(count_of(&p.kobj), 1U);
	kobject_put(&c.kobj);
	kobject_put(&p.kobj);
	EXPECT_EQ(c.released + p.released, 2);
}

KTEST(kobject, path_of_b_under_a_is_exactly_allocated)
{
	struct tobj a, b, longer;
	tobj_init(&a);
	tobj_init(&b);
	tobj_init(&longer);
	ASSERT_EQ(kobject_add(&a.kobj, nullptr, "a"), 0);
	ASSERT_EQ(kobject_add(&b.kobj, &a.kobj, "b"), 0);

	char *path = kobject_get_path(&b.kobj, GFP_KERNEL);
	ASSERT_TRUE(path != nullptr);
	EXPECT_STREQ(path, "/a/b");
	kfree(path);

	// "/a/" and 124 letters and the NUL are 128 bytes, a whole kmalloc
	// size: one byte more would land in a larger one.
	char name[125];
	memset(name, 'x', 124);
	name[124] = '\0';
	ASSERT_EQ(kobject_add(&longer.kobj, &a.kobj, "%s", name), 0);
	path = kobject_get_path(&longer.kobj, GFP_KERNEL);
	ASSERT_TRUE(path != nullptr);
	EXPECT_EQ(strlen(path), 127UL);
	EXPECT_EQ(ksize(path), 128UL);
	kfree(path);

	// A nameless object anywhere in the chain has no path.
	struct tobj nameless;
	tobj_init(&nameless);
	nameless.kobj.parent = &b.kobj;
	EXPECT_TRUE(kobject_get_path(&nameless.kobj, GFP_KERNEL) == nullptr);
	nameless.kobj.parent = nullptr;
	kobject_put(&nameless.kobj);

	kobject_put(&longer.kobj);
	kobject_put(&b.kobj);
	kobject_put(&a.kobj);
}

KTEST(kobject, set_member_without_parent_hangs_below_the_set)
{
	struct kset *set = kset_create_and_add("kt_set", nullptr, nullptr);
	ASSERT_TRUE(set != nullptr);
	unsigned int before = count_of(&set->kobj);

	struct tobj o;
	tobj_init(&o);
	o.kobj.kset = set;
	ASSERT_EQ(kobject_add(&o.kobj, nullptr, "member"), 0);
	EXPECT_TRUE(o.kobj.parent == &set->kobj);
	// One reference as parent, one as member.
	EXPECT_EQ(count_of(&set->kobj), before + 2);
	EXPECT_TRUE(in_sysfs(set->kobj.sd, "member"));

	kobject_del(&o.kobj);
	EXPECT_EQ(count_of(&set->kobj), before);
	EXPECT_FALSE(in_sysfs(set->kobj.sd, "member"));
	EXPECT_TRUE(o.kobj.kset == set);
	kobject_put(&o.kobj);
	EXPECT_EQ(o.released, 1);
	kset_unregister(set);
}

KTEST(kobject, kset_find_obj_returns_the_first_added_of_two)
{
	struct kset *set = kset_create_and_add("kt_find", nullptr, nullptr);
	ASSERT_TRUE(set != nullptr);
	struct tobj p1, p2, x1, x2;
	tobj_init(&p1);
	tobj_init(&p2);
	tobj_init(&x1);
	tobj_init(&x2);
	ASSERT_EQ(kobject_add(&p1.kobj, &set->kobj, "p1"), 0);
	ASSERT_EQ(kobject_add(&p2.kobj, &set->kobj, "p2"), 0);
	x1.kobj.kset = set;
	x2.kobj.kset = set;
	ASSERT_EQ(kobject_add(&x1.kobj, &p1.kobj, "same"), 0);
	ASSERT_EQ(kobject_add(&x2.kobj, &p2.kobj, "same"), 0);

	struct kobject *found = kset_find_obj(set, "same");
	EXPECT_TRUE(found == &x1.kobj);
	EXPECT_EQ(count_of(&x1.kobj), 2U);
	kobject_put(found);
	EXPECT_TRUE(kset_find_obj(set, "other") == nullptr);

	// A first match already on its way out ends the search: NULL, not the second.
	refcount_set(&x1.kobj.kref.refcount, 0);
	EXPECT_TRUE(kset_find_obj(set, "same") == nullptr);
	refcount_set(&x1.kobj.kref.refcount, 1);

	kobject_put(&x2.kobj);
	kobject_put(&x1.kobj);
	kobject_put(&p2.kobj);
	kobject_put(&p1.kobj);
	kset_unregister(set);
}

KTEST(kobject, rename_sends_move_with_new_and_old_devpath)
{
	struct kset *a = kset_create_and_add("a", nullptr, nullptr);
	ASSERT_TRUE(a != nullptr);
	struct tobj b;
	tobj_init(&b);
	b.kobj.kset = a;
	ASSERT_EQ(kobject_add(&b.kobj, nullptr, "b"), 0);
	unsigned int count = count_of(&b.kobj);

	{
		listener l;
		ASSERT_EQ(kobject_rename(&b.kobj, "c"), 0);
		ASSERT_EQ(l.count, 1);
		const datagram &d = l.got[0];
		EXPECT_STREQ(d.header(), "move@/a/c");
		EXPECT_GE(d.find("DEVPATH=/a/c"), 0);
		EXPECT_GE(d.find("DEVPATH_OLD=/a/b"), 0);
		EXPECT_EQ(d.find("ACTION=move"), 0);
	}
	EXPECT_STREQ(kobject_name(&b.kobj), "c");
	EXPECT_TRUE(in_sysfs(a->kobj.sd, "c"));
	EXPECT_FALSE(in_sysfs(a->kobj.sd, "b"));
	EXPECT_EQ(count_of(&b.kobj), count);

	// A taken name changes nothing.
	struct tobj d;
	tobj_init(&d);
	d.kobj.kset = a;
	ASSERT_EQ(kobject_add(&d.kobj, nullptr, "d"), 0);
	{
		listener l;
		EXPECT_EQ(kobject_rename(&d.kobj, "c"), -EEXIST);
		EXPECT_EQ(l.count, 0);
	}
	EXPECT_STREQ(kobject_name(&d.kobj), "d");

	kobject_put(&d.kobj);
	kobject_put(&b.kobj);
	kset_unregister(a);
}

KTEST(kobject, rename_without_parent_fails_with_count_unchanged)
{
	struct tobj o;
	tobj_init(&o);
	ASSERT_EQ(kobject_add(&o.kobj, nullptr, "kt_orphan"), 0);
	unsigned int count = count_of(&o.kobj);

	EXPECT_EQ(kobject_rename(&o.kobj, "kt_other"), -EINVAL);
	EXPECT_EQ(count_of(&o.kobj), count);
	EXPECT_STREQ(kobject_name(&o.kobj), "kt_orphan");
	EXPECT_EQ(kobject_rename(nullptr, "x"), -EINVAL);
	kobject_put(&o.kobj);
}

KTEST(kobject, move_changes_parent_and_sends_move)
{
	struct kset *set = kset_create_and_add("kt_move", nullptr, nullptr);
	ASSERT_TRUE(set != nullptr);
	struct tobj from, to, o;
	tobj_init(&from);
	tobj_init(&to);
	tobj_init(&o);
	ASSERT_EQ(kobject_add(&from.kobj, &set->kobj, "from"), 0);
	ASSERT_EQ(kobject_add(&to.kobj, &set->kobj, "to"), 0);
	o.kobj.kset = set;
	ASSERT_EQ(kobject_add(&o.kobj, &from.kobj, "o"), 0);
	unsigned int from_count = count_of(&from.kobj), to_count = count_of(&to.kobj);

	{
		listener l;
		ASSERT_EQ(kobject_move(&o.kobj, &to.kobj), 0);
		ASSERT_EQ(l.count, 1);
		EXPECT_STREQ(l.got[0].header(), "move@/kt_move/to/o");
		EXPECT_GE(l.got[0].find("DEVPATH_OLD=/kt_move/from/o"), 0);
	}
	EXPECT_TRUE(o.kobj.parent == &to.kobj);
	EXPECT_EQ(count_of(&from.kobj), from_count - 1);
	EXPECT_EQ(count_of(&to.kobj), to_count + 1);
	EXPECT_TRUE(in_sysfs(to.kobj.sd, "o"));
	EXPECT_FALSE(in_sysfs(from.kobj.sd, "o"));

	// No new parent: the set's own object.
	ASSERT_EQ(kobject_move(&o.kobj, nullptr), 0);
	EXPECT_TRUE(o.kobj.parent == &set->kobj);
	EXPECT_EQ(count_of(&to.kobj), to_count);
	EXPECT_TRUE(in_sysfs(set->kobj.sd, "o"));

	kobject_put(&o.kobj);
	kobject_put(&to.kobj);
	kobject_put(&from.kobj);
	kset_unregister(set);
}

namespace {

/* What the release of the last put found when it ran. */
struct cleanup_seen {
	int events;
	bool dir_there;
	bool name_intact;
	struct kernfs_node *parent_dir;
};
cleanup_seen seen;

void recording_release(struct kobject *kobj)
{
	seen.events = listener::count;
	seen.dir_there = in_sysfs(seen.parent_dir, "b");
	seen.name_intact = kobj->name && !strcmp(kobj->name, "b");
	container_of(kobj, struct tobj, kobj)->released++;
}

const struct kobj_type recording_ktype = { .release = recording_release };

/* The position of a text in the capture, or -1. */
long position(const char *log, const char *text)
{
	const char *p = strstr(log, text);
	return p ? p - log : -1;
}

} // namespace

KTEST(kobject, last_put_sends_remove_removes_dir_releases_then_frees_name)
{
	struct kset *a = kset_create_and_add("a", nullptr, nullptr);
	ASSERT_TRUE(a != nullptr);
	struct tobj b;
	tobj_init(&b, &recording_ktype);
	b.kobj.kset = a;
	ASSERT_EQ(kobject_add(&b.kobj, nullptr, "b"), 0);
	ASSERT_EQ(kobject_uevent(&b.kobj, KOBJ_ADD), 0);
	EXPECT_EQ(b.kobj.state_add_uevent_sent, 1U);
	memset(&seen, 0, sizeof(seen));
	seen.parent_dir = a->kobj.sd;

	listener l;
	scoped_ddebug dd("module kobject");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	kobject_put(&b.kobj);
	const char *log = ktest_capture_stop();

	EXPECT_EQ(b.released, 1);
	ASSERT_EQ(l.count, 1);
	EXPECT_STREQ(l.got[0].header(), "remove@/a/b");
	EXPECT_EQ(seen.events, 1);
	EXPECT_FALSE(seen.dir_there);
	EXPECT_TRUE(seen.name_intact);

	long event = position(log, "): auto cleanup 'remove' event");
	long del = position(log, "): auto cleanup kobject_del");
	long release = position(log, "): calling ktype release");
	long name = position(log, "kobject: 'b': free name");
	EXPECT_GE(event, 0L);
	EXPECT_LT(event, del);
	EXPECT_LT(del, release);
	EXPECT_LT(release, name);
	kset_unregister(a);
}

KTEST(kobject, get_unless_zero_refuses_a_dying_object)
{
	struct tobj o;
	tobj_init(&o);
	EXPECT_TRUE(kobject_get_unless_zero(&o.kobj) == &o.kobj);
	EXPECT_EQ(count_of(&o.kobj), 2U);
	kobject_put(&o.kobj);
	refcount_set(&o.kobj.kref.refcount, 0);
	EXPECT_TRUE(kobject_get_unless_zero(&o.kobj) == nullptr);
	EXPECT_EQ(count_of(&o.kobj), 0U);
	EXPECT_TRUE(kobject_get_unless_zero(nullptr) == nullptr);
}

namespace {

struct attribute attr_x = { "x", 0444 };
struct attribute *default_attrs[] = { &attr_x, nullptr };
struct attribute attr_y = { "y", 0644 };
struct attribute *group_attrs[] = { &attr_y, nullptr };
const struct attribute_group named_group = { "g", group_attrs };
const struct attribute_group *default_groups[] = { &named_group, nullptr };
const struct kobj_type files_ktype = {
	.release = tobj_release,
	.default_attrs = default_attrs,
	.default_groups = default_groups,
};

/* A group whose file clashes with a default attribute: the add must fail whole. */
struct attribute attr_x_again = { "x", 0444 };
struct attribute *clash_attrs[] = { &attr_x_again, nullptr };
const struct attribute_group clash_group = { nullptr, clash_attrs };
const struct attribute_group *clash_groups[] = { &clash_group, nullptr };
const struct kobj_type clash_ktype = {
	.release = tobj_release,
	.default_attrs = default_attrs,
	.default_groups = clash_groups,
};

} // namespace

KTEST(kobject, default_files_and_groups_come_and_go_with_the_directory)
{
	struct tobj o;
	tobj_init(&o, &files_ktype);
	ASSERT_EQ(kobject_add(&o.kobj, nullptr, "kt_files"), 0);
	EXPECT_TRUE(in_sysfs(o.kobj.sd, "x"));
	struct kernfs_node *g = kernfs_find_and_get(o.kobj.sd, "g");
	ASSERT_TRUE(g != nullptr);
	EXPECT_TRUE(in_sysfs(g, "y"));
	kernfs_put(g);
	kobject_del(&o.kobj);
	EXPECT_FALSE(in_sysfs(sysfs_root_kn, "kt_files"));
	EXPECT_EQ(o.kobj.state_in_sysfs, 0U);
	kobject_put(&o.kobj);

	struct tobj c;
	tobj_init(&c, &clash_ktype);
	ktest_capture_start();
	EXPECT_EQ(kobject_add(&c.kobj, nullptr, "kt_clash"), -EEXIST);
	ktest_capture_stop();
	EXPECT_FALSE(in_sysfs(sysfs_root_kn, "kt_clash"));
	EXPECT_TRUE(c.kobj.sd == nullptr);
	kobject_put(&c.kobj);
	EXPECT_EQ(c.released, 1);
}

namespace {

ssize_t show_hello(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sprintf(buf, "hello %s\n", kobject_name(kobj));
}

ssize_t store_count(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	return static_cast<ssize_t>(count);
}

} // namespace

KTEST(kobject, attribute_dispatch_reaches_the_kobj_attribute)
{
	struct kobject *k = kobject_create_and_add("kt_dispatch", nullptr);
	ASSERT_TRUE(k != nullptr);
	EXPECT_TRUE(get_ktype(k)->sysfs_ops == &kobj_sysfs_ops);

	struct kobj_attribute full = { { "full", 0644 }, show_hello, store_count };
	struct kobj_attribute empty = { { "empty", 0200 }, nullptr, nullptr };
	char buf[64];
	EXPECT_EQ(kobj_sysfs_ops.show(k, &full.attr, buf), 18L);
	EXPECT_STREQ(buf, "hello kt_dispatch\n");
	EXPECT_EQ(kobj_sysfs_ops.store(k, &full.attr, "abc", 3), 3L);
	EXPECT_EQ(kobj_sysfs_ops.show(k, &empty.attr, buf), -EIO);
	EXPECT_EQ(kobj_sysfs_ops.store(k, &empty.attr, "abc", 3), -EIO);
	kobject_put(k);
}

namespace {

void owner_5(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = KUIDT_INIT(5);
	*gid = KGIDT_INIT(6);
}

const struct kobj_type owned_ktype = { .release = tobj_release, .get_ownership = owner_5 };

} // namespace

KTEST(kobject, a_set_takes_the_ownership_of_its_parent)
{
	struct tobj owner;
	tobj_init(&owner, &owned_ktype);
	ASSERT_EQ(kobject_add(&owner.kobj, nullptr, "kt_owner"), 0);
	struct kset *set = kset_create_and_add("kt_owned_set", nullptr, &owner.kobj);
	ASSERT_TRUE(set != nullptr);
	struct kset *top = kset_create_and_add("kt_root_set", nullptr, nullptr);
	ASSERT_TRUE(top != nullptr);

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(&set->kobj, &uid, &gid);
	EXPECT_EQ(__kuid_val(uid), 5U);
	EXPECT_EQ(__kgid_val(gid), 6U);
	kobject_get_ownership(&top->kobj, &uid, &gid);
	EXPECT_EQ(__kuid_val(uid), 0U);
	EXPECT_EQ(__kgid_val(gid), 0U);

	kset_unregister(top);
	kset_unregister(set);
	kobject_put(&owner.kobj);
	EXPECT_EQ(owner.released, 1);
}

KTEST(kobject, namespace_type_registry_takes_net_once)
{
	static const struct kobj_ns_type_operations none_ops = { .type = KOBJ_NS_TYPE_NONE };
	static const struct kobj_ns_type_operations past_ops = { .type = KOBJ_NS_TYPES };
	EXPECT_EQ(kobj_ns_type_register(&none_ops), -EINVAL);
	EXPECT_EQ(kobj_ns_type_register(&past_ops), -EINVAL);

	bool was_registered = kobj_ns_type_registered(KOBJ_NS_TYPE_NET);
	int first = ensure_net_ns_type();
	EXPECT_EQ(first, was_registered ? 1 : 0);
	EXPECT_EQ(kobj_ns_type_registered(KOBJ_NS_TYPE_NET), 1);
	EXPECT_EQ(kobj_ns_type_register(&net_ns_ops), -EBUSY);

	EXPECT_EQ(kobj_ns_type_registered(KOBJ_NS_TYPE_NONE), 0);
	EXPECT_EQ(kobj_ns_type_registered(KOBJ_NS_TYPES), 0);
	EXPECT_TRUE(kobj_ns_grab_current(KOBJ_NS_TYPE_NONE) == nullptr);
	EXPECT_TRUE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NONE));
}

namespace {

/* An object that names its own network namespace. */
struct ns_obj {
	struct kobject kobj;
	const void *ns;
	int released;
};

void ns_obj_release(struct kobject *kobj)
{
	container_of(kobj, struct ns_obj, kobj)->released++;
}

const struct kobj_ns_type_operations *net_children(struct kobject *kobj)
{
	return &net_ns_ops;
}

const void *ns_obj_namespace(struct kobject *kobj)
{
	return container_of(kobj, struct ns_obj, kobj)->ns;
}

const struct kobj_type ns_parent_ktype = { .release = tobj_release, .child_ns_type = net_children };
const struct kobj_type ns_child_ktype = { .release = ns_obj_release, .namespace_ = ns_obj_namespace };

} // namespace

KTEST(kobject, children_of_a_tagged_directory_are_told_apart_by_namespace)
{
	ASSERT_TRUE(ensure_net_ns_type() >= 0);
	static struct net other_net;
	struct tobj parent;
	struct ns_obj c1 = {}, c2 = {};
	c1.ns = &init_net;
	c2.ns = &other_net;
	tobj_init(&parent, &ns_parent_ktype);
	kobject_init(&c1.kobj, &ns_child_ktype);
	kobject_init(&c2.kobj, &ns_child_ktype);
	ASSERT_EQ(kobject_add(&parent.kobj, nullptr, "kt_tagged"), 0);
	EXPECT_TRUE(kernfs_ns_enabled(parent.kobj.sd));
	EXPECT_TRUE(kobject_namespace(&c1.kobj) == nullptr); // no parent yet

	ASSERT_EQ(kobject_add(&c1.kobj, &parent.kobj, "eth0"), 0);
	ASSERT_EQ(kobject_add(&c2.kobj, &parent.kobj, "eth0"), 0);
	EXPECT_TRUE(kobject_namespace(&c1.kobj) == &init_net);
	EXPECT_TRUE(kobject_namespace(&c2.kobj) == &other_net);

	struct kernfs_node *kn = kernfs_find_and_get_ns(parent.kobj.sd, "eth0", &other_net);
	EXPECT_TRUE(kn == c2.kobj.sd);
	kernfs_put(kn);

	kobject_put(&c2.kobj);
	kobject_put(&c1.kobj);
	kobject_put(&parent.kobj);
	EXPECT_EQ(parent.released + c1.released + c2.released, 3);
}
