/* Fixed-width kernel types. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;

typedef u64 phys_addr_t;
typedef long ssize_t;
typedef long long loff_t;
typedef u16 umode_t;
/* A process, thread, group or session id as user space sees it. */
typedef int pid_t;

static_assert(sizeof(long) == 8, "LP64 is assumed throughout");
static_assert(sizeof(void *) == 8, "LP64 is assumed throughout");

/* A deferred call embedded in the object it frees (RCU callbacks and others). */
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
#define rcu_head callback_head
