/*
 * Open files.
 * PENDING(vfs): the file layer. A file has only what the formatter's %pD
 * reads (the directory entry of its path) and the credentials it was
 * opened with; an inode only its owner.
 */
#pragma once

#include <tovek/uidgid.h>

struct cred;
struct dentry;

struct inode {
	kuid_t i_uid;
	kgid_t i_gid;
};

struct path {
	struct dentry *dentry;
};

struct file {
	struct path f_path;
	const struct cred *f_cred;
};
