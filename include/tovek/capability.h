/*
 * Capabilities: the privileges a task's credentials hold, and the
 * questions the kernel asks before a privileged operation.
 */
#pragma once

#include <tovek/types.h>
#include <uapi/tovek/capability.h>

/* A capability set: bit n of the set is capability n, low word first. */
typedef struct kernel_cap_struct {
	u32 cap[2];
} kernel_cap_t;

#define _KERNEL_CAPABILITY_U32S _LINUX_CAPABILITY_U32S_3
/* The valid bits of the upper word: capabilities 32 to CAP_LAST_CAP. */
#define CAP_LAST_U32_VALID_MASK (CAP_TO_MASK(CAP_LAST_CAP + 1) - 1)
static_assert(CAP_LAST_U32_VALID_MASK == 0x1ff);

#define CAP_EMPTY_SET (kernel_cap_t{ { 0, 0 } })
#define CAP_FULL_SET (kernel_cap_t{ { ~0U, CAP_LAST_U32_VALID_MASK } })

/* Options of security_capable. */
#define CAP_OPT_NONE 0x0
#define CAP_OPT_NOAUDIT 0x2

static inline bool cap_raised(kernel_cap_t c, int flag)
{
	return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag);
}

static inline void cap_raise(kernel_cap_t &c, int flag)
{
	c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag);
}

static inline void cap_lower(kernel_cap_t &c, int flag)
{
	c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag);
}

static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b)
{
	return { { a.cap[0] | b.cap[0], a.cap[1] | b.cap[1] } };
}

static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b)
{
	return { { a.cap[0] & b.cap[0], a.cap[1] & b.cap[1] } };
}

static inline bool cap_isclear(kernel_cap_t c)
{
	return !c.cap[0] && !c.cap[1];
}

/* Whether every capability of a is also in set. */
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set)
{
	return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}

struct cred;
struct dentry;
struct file;
struct inode;
struct task_struct;
struct user_namespace;

extern "C" {
/* Whether file capabilities take effect at exec; "no_file_caps" clears it. */
extern int file_caps_enabled;

/* The current task's subjective credentials, initial namespace, audited; marks PF_SUPERPRIV. */
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
/* Another task's objective credentials; does not mark the task. */
bool has_capability(struct task_struct *t, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
/* The credentials file was opened with. */
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool privileged_wrt_inode_uidgid(struct user_namespace *ns, const struct inode *inode);
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);

long sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
long sys_capset(cap_user_header_t header, const cap_user_data_t data);
}
