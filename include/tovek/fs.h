/*
 * Open files.
 * PENDING(vfs): the file layer. A file has only what the formatter's %pD
 * reads: the directory entry of its path.
 */
#pragma once

struct dentry;

struct path {
	struct dentry *dentry;
};

struct file {
	struct path f_path;
};
