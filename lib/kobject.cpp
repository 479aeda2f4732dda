/*
 * Kernel objects and sets: naming, the life cycle from init through add,
 * rename, move and del to the last put, path strings, sysfs ownership and
 * attribute dispatch, and the registry of namespace types.
 */
#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <tovek/kasprintf.h>
#include <tovek/kernel.h>
#include <tovek/kernfs.h>
#include <tovek/kobject.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/sysfs.h>
#include <uapi/tovek/errno.h>

namespace {

/* Guards kobj_ns_ops_tbl; the namespace callbacks run under it and must not sleep. */
DEFINE_SPINLOCK(kobj_ns_type_lock);
const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES] __guarded_by(kobj_ns_type_lock);

const char *name_or_null(const struct kobject *kobj)
{
	return kobj ? kobject_name(kobj) : "<NULL>";
}

/* The type's default files, stopping at the first that cannot be made. */
int populate_dir(struct kobject *kobj)
{
	const struct kobj_type *t = get_ktype(kobj);
	if (!t || !t->default_attrs)
		return 0;
	for (int i = 0; t->default_attrs[i]; i++) {
		int error = sysfs_create_file_ns(kobj, t->default_attrs[i], nullptr);
		if (error)
			return error;
	}
	return 0;
}

int create_dir(struct kobject *kobj)
{
	const struct kobj_type *ktype = get_ktype(kobj);

	int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;
	error = populate_dir(kobj);
	if (!error && ktype)
		error = sysfs_create_groups(kobj, ktype->default_groups);
	if (error) {
		sysfs_remove_dir(kobj);
		return error;
	}

	// The object keeps its directory node until del, whatever sysfs does.
	kernfs_get(kobj->sd);

	// Children tagged by a namespace type must have a valid, registered one.
	const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
		BUG_ON(ops->type >= KOBJ_NS_TYPES);
		BUG_ON(!kobj_ns_type_registered(ops->type));
		kernfs_enable_ns(kobj->sd);
	}
	return 0;
}

/* The set's membership holds one reference on the set, apart from any parent one. */
void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	spin_guard g(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	{
		spin_guard g(&kobj->kset->list_lock);
		list_del_init(&kobj->entry);
	}
	kset_put(kobj->kset);
}

void kobject_init_internal(struct kobject *kobj)
{
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	pr_debug("kobject: '%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj, __func__,
		 name_or_null(parent), kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");

	int error = create_dir(kobj);
	if (error) {
		// Reported before the parent reference goes, while its name is sure to be there.
		if (error == -EEXIST)
			pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			       __func__, kobject_name(kobj));
		else
			pr_err("%s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj), error,
			       parent ? kobject_name(parent) : "'none'");
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		return error;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
	__printf(3, 0);
int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

int get_kobj_path_length(const struct kobject *kobj)
{
	int length = 1;
	for (const struct kobject *k = kobj; k; k = k->parent) {
		const char *name = READ_ONCE(k->name);
		if (!name)
			return 0;
		length += static_cast<int>(strlen(name)) + 1;
	}
	return length;
}

/* Fills path from the end; -EINVAL when a name grew since its length was taken. */
int fill_kobj_path(const struct kobject *kobj, char *path, int length)
{
	--length;
	for (const struct kobject *k = kobj; k; k = k->parent) {
		const char *name = READ_ONCE(k->name);
		if (!name)
			return -EINVAL;
		int cur = static_cast<int>(strlen(name));
		length -= cur;
		if (length <= 0)
			return -EINVAL;
		memcpy(path + length, name, cur);
		path[--length] = '/';
	}
	pr_debug("kobject: '%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, __func__, path);
	return 0;
}

/* "DEVPATH_OLD=<path>" of the object as it is now, or NULL when memory runs out. */
char *devpath_old_string(struct kobject *kobj)
{
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		return nullptr;
	size_t size = strlen(devpath) + 15;
	auto *s = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (s)
		snprintf(s, size, "DEVPATH_OLD=%s", devpath);
	kfree(devpath);
	return s;
}

void kobject_cleanup(struct kobject *kobj)
{
	const struct kobj_type *t = get_ktype(kobj);
	const char *name = kobj->name;

	pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__, kobj->parent);

	if (!t || !t->release)
		pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed.\n",
			 kobject_name(kobj), kobj);

	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
		pr_debug("kobject: '%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
		kobject_uevent(kobj, KOBJ_REMOVE);
	}

	if (kobj->state_in_sysfs) {
		pr_debug("kobject: '%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
		kobject_del(kobj);
	}

	if (t && t->release) {
		pr_debug("kobject: '%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
		t->release(kobj);
	}

	// The release has freed the object, but never the name: that is ours.
	if (name) {
		pr_debug("kobject: '%s': free name\n", name);
		kfree_const(name);
	}
}

void kobject_release(struct kref *kref)
{
	kobject_cleanup(container_of(kref, struct kobject, kref));
}

void dynamic_kobj_release(struct kobject *kobj)
{
	pr_debug("kobject: (%p): %s\n", kobj, __func__);
	kfree(kobj);
}

void kset_release(struct kobject *kobj)
{
	struct kset *kset = container_of(kobj, struct kset, kobj);
	pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
	kfree(kset);
}

void kset_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	if (kobj->parent)
		kobject_get_ownership(kobj->parent, uid, gid);
}

const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

const struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.get_ownership = kset_get_ownership,
};

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

bool ns_type_valid(enum kobj_ns_type type)
{
	return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

/* The registered ops of a valid type, or NULL. */
const struct kobj_ns_type_operations *ns_ops_of(enum kobj_ns_type type) __must_hold(kobj_ns_type_lock)
{
	return ns_type_valid(type) ? kobj_ns_ops_tbl[type] : nullptr;
}

/* A set's embedded object gets its count and flags; its type is the caller's. */
void kset_init_internal(struct kset *kset) __no_lock_check("the set is not yet visible to other CPUs")
{
	kobject_init_internal(&kset->kobj);
	INIT_LIST_HEAD(&kset->list);
	spin_lock_init(&kset->list_lock);
}

} // namespace

extern "C" {

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

const void *kobject_namespace(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	const struct kobj_type *t = get_ktype(kobj);
	return t && t->namespace_ ? t->namespace_(kobj) : nullptr;
}

void kobject_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
	if (kobj->ktype && kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}

char *kobject_get_path(const struct kobject *kobj, gfp_t gfp)
{
	for (;;) {
		int len = get_kobj_path_length(kobj);
		if (len == 0)
			return nullptr;
		auto *path = static_cast<char *>(kzalloc(len, gfp));
		if (!path)
			return nullptr;
		if (!fill_kobj_path(kobj, path, len))
			return path;
		// A concurrent rename lengthened a name: measure again.
		kfree(path);
	}
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;
	if (!fmt)
		return -EINVAL;

	const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;

	// A '/' would make the name a path in sysfs: it is shown as '!'.
	if (strchr(s, '/')) {
		char *t = kstrdup(s, GFP_KERNEL);
		kfree_const(s);
		if (!t)
			return -ENOMEM;
		strreplace(t, '/', '!');
		s = t;
	}
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;

	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	pr_err("kobject (%p): %s\n", kobj, err_str);
	dump_stack();
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	int error = -ENOMEM;
	const char *name = nullptr;
	char *devpath_string = devpath_old_string(kobj);
	if (!devpath_string)
		goto out;
	name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name)
		goto out;

	error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
	if (error)
		goto out;

	{
		// Swapped before the event, so that its DEVPATH is the new path.
		const char *old_name = kobj->name;
		kobj->name = name;
		name = old_name;
		const char *envp[] = { devpath_string, nullptr };
		kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}
out:
	kfree_const(name);
	kfree(devpath_string);
	kobject_put(kobj);
	return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	int error = -ENOMEM;
	char *devpath_string = devpath_old_string(kobj);
	if (!devpath_string)
		goto out;

	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;

	{
		// The new parent's reference now belongs to the object.
		struct kobject *old_parent = kobj->parent;
		kobj->parent = new_parent;
		new_parent = nullptr;
		kobject_put(old_parent);
		const char *envp[] = { devpath_string, nullptr };
		kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}
out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	return error;
}

void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;

	struct kernfs_node *sd = kobj->sd;
	const struct kobj_type *ktype = get_ktype(kobj);
	if (ktype)
		sysfs_remove_groups(kobj, ktype->default_groups);
	sysfs_remove_dir(kobj);
	kernfs_put(sd);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}

struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	if (!kobj)
		return nullptr;
	if (!refcount_inc_not_zero(&kobj->kref.refcount))
		return nullptr;
	return kobj;
}

void kobject_put(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_put(&kobj->kref, kobject_release);
	}
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);

	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("%s: kobject_add error: %d\n", __func__, retval);
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

void kset_init(struct kset *k)
{
	kset_init_internal(k);
}

int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	spin_guard g(&kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &kset->list, entry) {
		// The first match decides, even when it is already on its way out.
		if (kobject_name(k) && !strcmp(kobject_name(k), name))
			return kobject_get_unless_zero(k);
	}
	return nullptr;
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	auto *kset = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
	if (!kset)
		return nullptr;
	if (kobject_set_name(&kset->kobj, "%s", name)) {
		kfree(kset);
		return nullptr;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	// A set's own object belongs to no set: it would be its own member otherwise.
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = nullptr;

	if (kset_register(kset)) {
		kfree_const(kset->kobj.name);
		kfree(kset);
		return nullptr;
	}
	return kset;
}

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;
	spin_guard g(&kobj_ns_type_lock);

	if (type != KOBJ_NS_TYPE_NET)
		return -EINVAL;
	if (kobj_ns_ops_tbl[type])
		return -EBUSY;
	kobj_ns_ops_tbl[type] = ops;
	return 0;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
	spin_guard g(&kobj_ns_type_lock);
	return ns_ops_of(type) != nullptr;
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_of(type);
	return ops ? ops->current_may_mount() : true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_of(type);
	return ops ? ops->grab_current_ns() : nullptr;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_of(type);
	return ops ? ops->netlink_ns(sk) : nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_of(type);
	return ops ? ops->initial_ns() : nullptr;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_of(type);
	if (ops && ops->drop_ns)
		ops->drop_ns(ns);
}

}
