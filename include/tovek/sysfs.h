/*
 * sysfs: one directory per kernel object, one file per attribute.
 * PENDING(sysfs): sysfs. The calls below record directories and files
 * in an in-memory tree (fs/sysfs/dir.cpp) with the results the real
 * file system gives (-EEXIST for a taken name, -ENOENT for a parent
 * without directory), so that objects can be added, renamed, moved and
 * removed; nothing can read the files yet.
 */
#pragma once

#include <tovek/types.h>

struct kobject;
struct kernfs_node;

struct attribute {
	const char *name;
	umode_t mode;
};

/* Attribute files created together, in a subdirectory when named. */
struct attribute_group {
	const char *name;
	struct attribute **attrs; // NULL-terminated
};

/* The show/store dispatch of an object's attribute files. */
struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

extern "C" {
/* The root directory: the parent of every object without one. */
extern struct kernfs_node *sysfs_root_kn;

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
}
