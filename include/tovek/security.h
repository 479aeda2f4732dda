/*
 * Security-module hooks.
 * PENDING(lsm): the security modules. Until they exist each hook refuses an
 * unprivileged caller instead of allowing everything.
 */
#pragma once

#include <tovek/errno.h>
#include <tovek/gfp_types.h>
#include <tovek/types.h>

extern "C" int security_syslog(int type);

struct timespec64;
struct timezone;

/* Whether the caller may set the time (ts) or the time zone (tz); either may be NULL. */
extern "C" int security_settime64(const struct timespec64 *ts, const struct timezone *tz);

struct task_struct;

/* A new task's security blob, and its release: no module keeps one yet. */
static inline int security_task_alloc(struct task_struct *, unsigned long) { return 0; }
static inline void security_task_free(struct task_struct *) {}

struct cred;
struct inode;

/*
 * The credential hooks. PENDING(lsm): with no module loaded a set has no
 * blob to prepare, copy or free and no label to act as or create files
 * as, so those succeed; turning a context string into a label needs a
 * module, so that is refused.
 */
static inline int security_prepare_creds(struct cred *, const struct cred *, gfp_t) { return 0; }
static inline void security_cred_free(struct cred *) {}
static inline int security_cred_alloc_blank(struct cred *, gfp_t) { return 0; }
static inline int security_kernel_act_as(struct cred *, u32) { return 0; }
static inline int security_kernel_create_files_as(struct cred *, struct inode *) { return 0; }
static inline int security_secctx_to_secid(const char *, u32, u32 *) { return -EOPNOTSUPP; }
