/*
 * Directory entries.
 * PENDING(vfs): the dentry cache. A dentry has only what the formatter's
 * %pd reads: its parent (the root is its own parent) and its name.
 */
#pragma once

#include <tovek/types.h>

struct qstr {
	const unsigned char *name;
};

struct dentry {
	struct dentry *d_parent;	// read under RCU: renames move it
	struct qstr d_name;
};
