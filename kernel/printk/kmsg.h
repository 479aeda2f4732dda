/*
 * The kmsg device's per-open state and its operations.
 * PENDING(vfs): struct file. Until the VFS exists, devkmsg_file stands in for
 * the two fields of an open file the device uses (its open flags and its
 * private data); the operations take it where they will take the file.
 */
#pragma once

#include "internal.h"
#include <tovek/atomic.h>
#include <tovek/mutex.h>
#include <tovek/ratelimit_types.h>
#include <tovek/types.h>

struct devkmsg_user {
	atomic64_t seq;		  // the next record to read
	struct ratelimit_state rs; // for writes
	struct mutex lock;	  // serialises reads
	char buf[CONSOLE_EXT_LOG_MAX];
	struct printk_info info;
	char text_buf[CONSOLE_EXT_LOG_MAX];
	struct printk_record record;
};

struct devkmsg_file {
	unsigned int f_flags;
	struct devkmsg_user *private_data;
};

extern "C" {
int devkmsg_open(struct devkmsg_file *file);
ssize_t devkmsg_read(struct devkmsg_file *file, char *buf, size_t count);
ssize_t devkmsg_write(struct devkmsg_file *file, const char *buf, size_t len);
loff_t devkmsg_llseek(struct devkmsg_file *file, loff_t offset, int whence);
unsigned int devkmsg_poll(struct devkmsg_file *file);
int devkmsg_release(struct devkmsg_file *file);
}
