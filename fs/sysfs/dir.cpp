/*
 * The directories and files of sysfs, kept as an in-memory tree.
 * PENDING(sysfs): sysfs and kernfs. Each node has a name, a namespace
 * tag, a mode and owner, and its children; names are unique among the
 * children of one directory per tag. There are no file contents, no
 * links and no mount: only the bookkeeping kobjects rely on.
 */
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/kernfs.h>
#include <tovek/kobject.h>
#include <tovek/list.h>
#include <tovek/mutex.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/sysfs.h>
#include <uapi/tovek/errno.h>

namespace {

/* Guards the shape of the tree: every node's place, name and children. */
DEFINE_MUTEX(kernfs_mutex);

} // namespace

enum : unsigned short {
	KERNFS_DIR = 0x0001,
	KERNFS_FILE = 0x0002,
	KERNFS_TYPE_MASK = 0x000f,
	KERNFS_NS = 0x0020,      // children are told apart by namespace tag
	KERNFS_REMOVED = 0x0100, // unlinked from the tree; only references keep it
};

struct kernfs_node {
	atomic_t count;
	struct kernfs_node *parent __guarded_by(kernfs_mutex); // referenced
	const char *name __guarded_by(kernfs_mutex);
	const void *ns __guarded_by(kernfs_mutex);
	struct list_head sibling __guarded_by(kernfs_mutex);
	struct list_head children __guarded_by(kernfs_mutex);
	unsigned short flags __guarded_by(kernfs_mutex);
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
};

namespace {

struct kernfs_node root_node = {
	.count = ATOMIC_INIT(1),
	.parent = nullptr,
	.name = "",
	.ns = nullptr,
	.sibling = LIST_HEAD_INIT(root_node.sibling),
	.children = LIST_HEAD_INIT(root_node.children),
	.flags = KERNFS_DIR,
	.mode = 0755,
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
};

struct kernfs_node *new_node(const char *name, unsigned short flags, umode_t mode, kuid_t uid, kgid_t gid,
			     const void *ns) __no_lock_check("the node is not yet in the tree")
{
	auto *kn = static_cast<struct kernfs_node *>(kzalloc(sizeof(struct kernfs_node), GFP_KERNEL));
	if (!kn)
		return nullptr;
	kn->name = kstrdup_const(name, GFP_KERNEL);
	if (!kn->name) {
		kfree(kn);
		return nullptr;
	}
	atomic_set(&kn->count, 1);
	INIT_LIST_HEAD(&kn->sibling);
	INIT_LIST_HEAD(&kn->children);
	kn->ns = ns;
	kn->flags = flags;
	kn->mode = mode;
	kn->uid = uid;
	kn->gid = gid;
	return kn;
}

struct kernfs_node *find_child(struct kernfs_node *parent, const char *name, const void *ns) __must_hold(kernfs_mutex)
{
	struct kernfs_node *kn;
	list_for_each_entry(kn, &parent->children, sibling) {
		if (kn->ns == ns && !strcmp(kn->name, name))
			return kn;
	}
	return nullptr;
}

/* The tree's own reference on kn passes to its place under parent. */
void link_node(struct kernfs_node *kn, struct kernfs_node *parent) __must_hold(kernfs_mutex)
{
	kernfs_get(parent);
	kn->parent = parent;
	list_add_tail(&kn->sibling, &parent->children);
}

/* Unlinks kn and everything below it, dropping the tree's references. */
void remove_node(struct kernfs_node *kn) __must_hold(kernfs_mutex)
{
	while (!list_empty(&kn->children))
		remove_node(list_first_entry(&kn->children, struct kernfs_node, sibling));
	list_del_init(&kn->sibling);
	kn->flags |= KERNFS_REMOVED;
	kernfs_put(kn);
}

/* "/parent/.../name" of a node about to be created, cut to the buffer. */
void node_path(struct kernfs_node *parent, const char *name, char *buf, size_t size) __must_hold(kernfs_mutex)
{
	const char *names[32];
	int n = 0;
	for (struct kernfs_node *kn = parent; kn && kn->parent && n < static_cast<int>(ARRAY_SIZE(names)); kn = kn->parent)
		names[n++] = kn->name;
	size_t len = 0;
	buf[0] = '\0';
	while (n-- > 0)
		len += scnprintf(buf + len, size - len, "/%s", names[n]);
	scnprintf(buf + len, size - len, "/%s", name);
}

/*
 * A new node of that name under parent: 0, or -EEXIST (with a warning
 * naming the path) when the name is taken for that tag.
 */
int add_node(struct kernfs_node *parent, const char *name, unsigned short flags, umode_t mode, kuid_t uid,
	     kgid_t gid, const void *ns, struct kernfs_node **out)
{
	struct kernfs_node *kn = new_node(name, flags, mode, uid, gid, ns);
	if (!kn)
		return -ENOMEM;

	mutex_lock(&kernfs_mutex);
	if (find_child(parent, name, ns)) {
		char path[256];
		node_path(parent, name, path, sizeof(path));
		mutex_unlock(&kernfs_mutex);
		WARN(1, "sysfs: cannot create duplicate filename '%s'\n", path);
		kernfs_put(kn);
		return -EEXIST;
	}
	link_node(kn, parent);
	mutex_unlock(&kernfs_mutex);
	if (out)
		*out = kn;
	return 0;
}

int add_files(struct kernfs_node *dir, struct kobject *kobj, struct attribute *const *attrs)
{
	kuid_t uid;
	kgid_t gid;

	kobject_get_ownership(kobj, &uid, &gid);
	for (int i = 0; attrs && attrs[i]; i++) {
		int err = add_node(dir, attrs[i]->name, KERNFS_FILE, attrs[i]->mode, uid, gid, nullptr, nullptr);
		if (err)
			return err;
	}
	return 0;
}

void remove_files(struct kernfs_node *dir, struct attribute *const *attrs)
{
	mutex_lock(&kernfs_mutex);
	for (int i = 0; attrs && attrs[i]; i++) {
		struct kernfs_node *kn = find_child(dir, attrs[i]->name, nullptr);
		if (kn && (kn->flags & KERNFS_TYPE_MASK) == KERNFS_FILE)
			remove_node(kn);
	}
	mutex_unlock(&kernfs_mutex);
}

void remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *dir = kobj->sd;
	if (!dir)
		return;
	if (!grp->name) {
		remove_files(dir, grp->attrs);
		return;
	}
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *kn = find_child(dir, grp->name, nullptr);
	if (kn)
		remove_node(kn);
	mutex_unlock(&kernfs_mutex);
}

/* A group's files, in a subdirectory when it has a name; all or nothing. */
int create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *dir = kobj->sd;
	if (WARN_ON(!dir))
		return -EINVAL;
	if (grp->name) {
		kuid_t uid;
		kgid_t gid;
		kobject_get_ownership(kobj, &uid, &gid);
		int err = add_node(dir, grp->name, KERNFS_DIR, 0755, uid, gid, nullptr, &dir);
		if (err)
			return err;
	}
	int err = add_files(dir, kobj, grp->attrs);
	if (err)
		remove_group(kobj, grp);
	return err;
}

} // namespace

extern "C" {

struct kernfs_node *sysfs_root_kn = &root_node;

void kernfs_get(struct kernfs_node *kn)
{
	if (kn)
		atomic_inc(&kn->count);
}

void kernfs_put(struct kernfs_node *kn) __no_lock_check("the last reference is gone: nobody else can reach the node")
{
	while (kn && atomic_dec_and_test(&kn->count)) {
		struct kernfs_node *parent = kn->parent;
		// The root is static and never loses its base reference.
		if (WARN_ON(kn == &root_node))
			return;
		kfree_const(kn->name);
		kfree(kn);
		kn = parent;
	}
}

void kernfs_enable_ns(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_mutex);
	WARN_ONCE((kn->flags & KERNFS_TYPE_MASK) != KERNFS_DIR, "kernfs: namespace tags on a non-directory\n");
	WARN_ONCE(!list_empty(&kn->children), "kernfs: namespace tags on a directory with children\n");
	kn->flags |= KERNFS_NS;
	mutex_unlock(&kernfs_mutex);
}

bool kernfs_ns_enabled(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_mutex);
	bool on = kn->flags & KERNFS_NS;
	mutex_unlock(&kernfs_mutex);
	return on;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *kn = find_child(parent, name, ns);
	kernfs_get(kn);
	mutex_unlock(&kernfs_mutex);
	return kn;
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	if (WARN_ON(!kobj))
		return -EINVAL;
	struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
	if (!parent)
		return -ENOENT;

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	struct kernfs_node *kn;
	int err = add_node(parent, kobject_name(kobj), KERNFS_DIR, 0755, uid, gid, ns, &kn);
	if (err)
		return err;
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	mutex_lock(&kernfs_mutex);
	// Cleared under the tree's lock, so that a walk of the tree that
	// found the object never sees its node half gone.
	struct kernfs_node *kn = kobj->sd;
	kobj->sd = nullptr;
	if (kn && !(kn->flags & KERNFS_REMOVED))
		remove_node(kn);
	mutex_unlock(&kernfs_mutex);
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	struct kernfs_node *kn = kobj->sd;
	if (!kn)
		return -ENOENT;
	const char *name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name)
		return -ENOMEM;

	mutex_lock(&kernfs_mutex);
	struct kernfs_node *other = find_child(kn->parent, new_name, new_ns);
	if (other && other != kn) {
		mutex_unlock(&kernfs_mutex);
		kfree_const(name);
		return -EEXIST;
	}
	const char *old = kn->name;
	kn->name = name;
	kn->ns = new_ns;
	mutex_unlock(&kernfs_mutex);
	kfree_const(old);
	return 0;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	struct kernfs_node *kn = kobj->sd;
	if (!kn)
		return -ENOENT;
	struct kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;

	mutex_lock(&kernfs_mutex);
	if (kn->parent == new_parent && kn->ns == new_ns) {
		mutex_unlock(&kernfs_mutex);
		return 0;
	}
	// A directory cannot go below itself: the tree would become a cycle.
	for (struct kernfs_node *p = new_parent; p; p = p->parent) {
		if (p == kn) {
			mutex_unlock(&kernfs_mutex);
			return -EINVAL;
		}
	}
	if ((new_parent->flags & KERNFS_REMOVED) || find_child(new_parent, kn->name, new_ns)) {
		int err = (new_parent->flags & KERNFS_REMOVED) ? -ENOENT : -EEXIST;
		mutex_unlock(&kernfs_mutex);
		return err;
	}
	struct kernfs_node *old_parent = kn->parent;
	list_del(&kn->sibling);
	link_node(kn, new_parent);
	kn->ns = new_ns;
	mutex_unlock(&kernfs_mutex);
	kernfs_put(old_parent);
	return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return add_node(kobj->sd, attr->name, KERNFS_FILE, attr->mode, uid, gid, ns, nullptr);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		int err = create_group(kobj, groups[i]);
		if (err) {
			while (--i >= 0)
				remove_group(kobj, groups[i]);
			return err;
		}
	}
	return 0;
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		remove_group(kobj, groups[i]);
}

}
