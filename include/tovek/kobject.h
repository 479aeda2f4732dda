/*
 * Kernel objects: a name, a parent and a reference count whose last put
 * hands the object to its type's release function; each added object is
 * a directory in sysfs. A kset is an object that keeps a list of member
 * objects, parents them by default and names the subsystem of their
 * uevents. Namespace types let a directory's children be told apart by
 * the namespace they belong to.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/kobject_uevent.h>
#include <tovek/kref.h>
#include <tovek/list.h>
#include <tovek/spinlock.h>
#include <tovek/sysfs.h>
#include <tovek/types.h>
#include <tovek/uidgid.h>
#include <stdarg.h>

struct kobject;
struct kset;
struct kernfs_node;
struct sock;

enum kobj_ns_type {
	KOBJ_NS_TYPE_NONE = 0,
	KOBJ_NS_TYPE_NET = 1,
	KOBJ_NS_TYPES = 2,
};

/* How the namespaces of one type are found, held and dropped. */
struct kobj_ns_type_operations {
	enum kobj_ns_type type;
	bool (*current_may_mount)(void);
	void *(*grab_current_ns)(void);
	const void *(*netlink_ns)(struct sock *sk);
	const void *(*initial_ns)(void);
	void (*drop_ns)(void *ns);
};

struct kobj_type {
	/* Frees the embedding structure once the count reached zero; never the name. */
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	struct attribute **default_attrs; // files made at add, NULL-terminated
	/* The namespace type that tags this object's children, or NULL. */
	const struct kobj_ns_type_operations *(*child_ns_type)(struct kobject *kobj);
	/* The object's namespace tag ("namespace" is a reserved word here). */
	const void *(*namespace_)(struct kobject *kobj);
	union {
		const struct attribute_group **default_groups; // made at add, removed at del
	};
	union {
		void (*get_ownership)(struct kobject *kobj, kuid_t *uid, kgid_t *gid);
	};
	unsigned long qv_reserved3;
	unsigned long qv_reserved4;
};

struct kobject {
	const char *name; // always freed with kfree_const: it may be read-only text
	struct list_head entry; // in kset->list while a member
	struct kobject *parent; // referenced while set
	struct kset *kset;
	const struct kobj_type *ktype;
	struct kernfs_node *sd; // the sysfs directory, referenced from add to del
	struct kref kref;
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
	unsigned long qv_reserved1;
	unsigned long qv_reserved2;
	unsigned long qv_reserved3;
	unsigned long qv_reserved4;
};

/* What a kset does to the uevents of its members. */
struct kset_uevent_ops {
	int (*const filter)(struct kset *kset, const struct kobject *kobj); // 0 drops the event
	const char *(*const name)(struct kset *kset, struct kobject *kobj); // the subsystem
	int (*const uevent)(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env);
};

struct kset {
	struct list_head list __guarded_by(list_lock); // members, through their entry
	spinlock_t list_lock;
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
	unsigned long qv_reserved1;
	unsigned long qv_reserved2;
	unsigned long qv_reserved3;
	unsigned long qv_reserved4;
};

/* An attribute file of a plain kobject, with its own show and store. */
struct kobj_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};

static inline const char *kobject_name(const struct kobject *kobj)
{
	return kobj->name;
}

static inline struct kset *to_kset(struct kobject *kobj)
{
	return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

static inline const struct kobj_type *get_ktype(const struct kobject *kobj)
{
	return kobj->ktype;
}

extern "C" {
extern const struct sysfs_ops kobj_sysfs_ops;

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
[[nodiscard]] int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
[[nodiscard]] int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype,
				       struct kobject *parent, const char *fmt, ...) __printf(4, 5);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) __printf(2, 0);
struct kobject *kobject_get(struct kobject *kobj);
[[nodiscard]] struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
void kobject_del(struct kobject *kobj);
[[nodiscard]] int kobject_rename(struct kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(struct kobject *kobj, struct kobject *new_parent);
/* "/a/b" for b under a; kfree it. NULL when a name is missing or memory runs out. */
char *kobject_get_path(const struct kobject *kobj, gfp_t gfp);
const void *kobject_namespace(struct kobject *kobj);
void kobject_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid);

void kset_init(struct kset *kset);
[[nodiscard]] int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u, struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops);
int kobj_ns_type_registered(enum kobj_ns_type type);
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent);
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj);
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);
}

static inline struct kset *kset_get(struct kset *k)
{
	return k ? to_kset(kobject_get(&k->kobj)) : nullptr;
}

static inline void kset_put(struct kset *k)
{
	kobject_put(&k->kobj);
}
