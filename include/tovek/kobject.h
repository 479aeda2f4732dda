/*
 * Kernel objects: a name, a parent and a reference count whose last put
 * hands the object to its type's release function.
 * PENDING(sysfs): ksets, uevents and the sysfs directory of each object (the
 * driver core and sysfs).
 */
#pragma once

#include <tovek/kref.h>
#include <tovek/list.h>

struct kobject;

struct kobj_type {
	void (*release)(struct kobject *kobj);
};

struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	const struct kobj_type *ktype;
	struct kref kref;
	unsigned int state_initialized : 1;
};

extern "C" {
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
}
