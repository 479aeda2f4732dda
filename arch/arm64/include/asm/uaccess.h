/*
 * Kernel access to user memory: the range check against the task's
 * address limit, the pointer masking that keeps a refused pointer from
 * being used under speculation, and the copy routines whose faults are
 * repaired through the exception table (bytes not copied, never a crash).
 */
#pragma once

#include <asm/extable.h>
#include <asm/thread_info.h>

#ifdef __ASSEMBLY__

/*
 * One access to user memory, repaired at \fixup when it faults. Ordinary
 * post-indexed forms, each followed by room for the unprivileged form's
 * explicit pointer increment.
 * PENDING(uaccess): patched to LDTR/STTR (a pair to two of them) plus the
 * increment on CPUs with "User Access Override", with the rest of the
 * PAN and UAO handling of the user-access routines.
 */
	.macro user_ldst fixup, insn, reg, ptr, val
8888:	\insn	\reg, [\ptr], \val
	nop
	_asm_extable 8888b, \fixup
	.endm

	.macro user_ldp fixup, insn, reg1, reg2, ptr, val
8888:	\insn	\reg1, \reg2, [\ptr], \val
	nop
	nop
	_asm_extable 8888b, \fixup
	.endm

#else

#include <asm/processor.h>
#include <tovek/sched.h>
#include <tovek/string.h>

static_assert(USER_DS == TASK_SIZE_64 - 1);

extern "C" {

/* Each returns the number of bytes not copied (cleared): 0 on success. */
unsigned long __arch_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __arch_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long __arch_copy_in_user(void *to, const void *from, unsigned long n);
/* On a fault, the whole count: the routine cannot say how much it cleared. */
unsigned long __arch_clear_user(void *to, unsigned long n);

/* Whether [addr, addr + size) lies at or below the task's address limit. */
static inline bool access_ok(const void *addr, unsigned long size)
{
	unsigned __int128 end = static_cast<unsigned __int128>(reinterpret_cast<unsigned long>(addr)) + size;
	return end <= static_cast<unsigned __int128>(current_thread_info()->addr_limit) + 1;
}

/*
 * The pointer, or NULL when it lies beyond the address limit, computed
 * without a branch and fenced so that a mispredicted access_ok cannot
 * carry a kernel pointer into a user copy.
 */
static inline void *__uaccess_mask_ptr(const void *ptr)
{
	unsigned long safe;

	asm volatile("bics	xzr, %1, %2\n\t"
		     "csel	%0, %1, xzr, eq\n\t"
		     "hint	#20"	// CSDB
		     : "=&r"(safe)
		     : "r"(ptr), "r"(current_thread_info()->addr_limit)
		     : "cc");
	return reinterpret_cast<void *>(safe);
}

/*
 * PENDING(uaccess): clear PSTATE.PAN around a user access (and set it
 * again) on CPUs with PAN but not User Access Override (the
 * ARM64_FEAT_PAN_NOT_UAO capability). Nothing sets PAN yet, so user
 * memory is reachable as it is.
 */
static inline void uaccess_enable_not_uao(void)
{
}

static inline void uaccess_disable_not_uao(void)
{
}

static inline unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n)
{
	uaccess_enable_not_uao();
	unsigned long left = __arch_copy_from_user(to, __uaccess_mask_ptr(from), n);
	uaccess_disable_not_uao();
	return left;
}

static inline unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n)
{
	uaccess_enable_not_uao();
	unsigned long left = __arch_copy_to_user(__uaccess_mask_ptr(to), from, n);
	uaccess_disable_not_uao();
	return left;
}

static inline unsigned long raw_copy_in_user(void *to, const void *from, unsigned long n)
{
	uaccess_enable_not_uao();
	unsigned long left = __arch_copy_in_user(__uaccess_mask_ptr(to), __uaccess_mask_ptr(from), n);
	uaccess_disable_not_uao();
	return left;
}

/*
 * The part of the kernel buffer that was not copied is zeroed, so a
 * short copy never leaves stale kernel data behind for the caller.
 * PENDING(uaccess): the hardened object-size check of the kernel buffer
 * (the slab object and stack frame checks of hardened usercopy).
 */
static inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	unsigned long left = n;

	if (access_ok(from, n))
		left = raw_copy_from_user(to, from, n);
	if (left)
		memset(static_cast<char *>(to) + (n - left), 0, left);
	return left;
}

/* PENDING(uaccess): the hardened object-size check of the kernel buffer. */
static inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return raw_copy_to_user(to, from, n);
}

static inline unsigned long copy_in_user(void *to, const void *from, unsigned long n)
{
	if (!access_ok(to, n) || !access_ok(from, n))
		return n;
	return raw_copy_in_user(to, from, n);
}

/* Without the range check: for callers that made it already. */
static inline unsigned long __clear_user(void *to, unsigned long n)
{
	uaccess_enable_not_uao();
	unsigned long left = __arch_clear_user(__uaccess_mask_ptr(to), n);
	uaccess_disable_not_uao();
	return left;
}

static inline unsigned long clear_user(void *to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __clear_user(to, n);
}

}

#endif
