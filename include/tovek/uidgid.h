/*
 * User and group ids as the kernel keeps them: wrapped, so that an id
 * seen from a user namespace cannot be mixed up with a kernel id.
 */
#pragma once

#include <tovek/types.h>

typedef u32 uid_t;
typedef u32 gid_t;

typedef struct {
	uid_t val;
} kuid_t;

typedef struct {
	gid_t val;
} kgid_t;

#define KUIDT_INIT(value) kuid_t{ value }
#define KGIDT_INIT(value) kgid_t{ value }

#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)
#define INVALID_UID KUIDT_INIT(static_cast<uid_t>(-1))
#define INVALID_GID KGIDT_INIT(static_cast<gid_t>(-1))

static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool uid_valid(kuid_t uid) { return !uid_eq(uid, INVALID_UID); }
static inline bool gid_valid(kgid_t gid) { return !gid_eq(gid, INVALID_GID); }
