/*
 * kernfs: the tree of directory and file nodes behind sysfs.
 * PENDING(sysfs): kernfs. Until it exists, fs/sysfs keeps an in-memory
 * tree of named nodes (see fs/sysfs/dir.cpp); nothing can mount it.
 */
#pragma once

struct kernfs_node;

extern "C" {
/* Take and drop a reference (NULL allowed); the last put frees the node. */
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
/* Marks a directory whose children are told apart by namespace tag. */
void kernfs_enable_ns(struct kernfs_node *kn);
bool kernfs_ns_enabled(struct kernfs_node *kn);
/* The child of parent with that name and tag, referenced, or NULL. */
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
}

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *parent, const char *name)
{
	return kernfs_find_and_get_ns(parent, name, nullptr);
}
