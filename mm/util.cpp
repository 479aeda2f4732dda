/*
 * Allocated copies of strings and of user memory, and the kvmalloc family:
 * kmalloc memory when it comes cheaply, vmalloc memory otherwise.
 */
#include <asm/sections.h>
#include <asm/uaccess.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include "internal.h"

/*
 * len bytes of s and a terminator. Inlined so that the allocation is
 * charged to the caller of the public function.
 */
static __always_inline char *copy_terminated(const char *s, size_t len, gfp_t gfp)
{
	auto *buf = static_cast<char *>(kmalloc_track_caller(len + 1, gfp));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

extern "C" {

char *kstrdup(const char *s, gfp_t gfp)
{
	return s ? copy_terminated(s, strlen(s), gfp) : nullptr;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	return s ? copy_terminated(s, strnlen(s, max), gfp) : nullptr;
}

/* Strings in the image's constant data live as long as the kernel: share them. */
const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata(reinterpret_cast<unsigned long>(x)))
		kfree(x);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc_track_caller(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

void *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	// len + 1 wrapping to 0 would return the zero-size marker to copy into.
	if (!s || len == static_cast<size_t>(-1))
		return nullptr;
	return copy_terminated(s, len, gfp);
}

void *memdup_user(const void *src, size_t len)
{
	void *p = kmalloc_track_caller(len, GFP_USER | __GFP_NOWARN);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *memdup_user_nul(const void *src, size_t len)
{
	size_t bytes;

	// The count comes from user space: len + 1 wrapping to 0 would give the
	// zero-size marker, the copy would go to its address and the terminator
	// just below it.
	if (__builtin_add_overflow(len, 1, &bytes))
		return ERR_PTR(-ENOMEM);
	auto *p = static_cast<char *>(kmalloc_track_caller(bytes, GFP_KERNEL));
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

void *vmemdup_user(const void *src, size_t len)
{
	void *p = kvmalloc_node(len, GFP_USER, NUMA_NO_NODE);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

}

/* Flags that may sleep, do I/O and enter file systems: only those may fall back to vmalloc. */
static bool kvmalloc_may_fall_back(gfp_t flags)
{
	return (flags & GFP_KERNEL) == GFP_KERNEL;
}

gfp_t kvmalloc_kmalloc_gfp(size_t size, gfp_t flags)
{
	if (!kvmalloc_may_fall_back(flags) || size <= PAGE_SIZE)
		return flags;
	// No retries, no OOM kill and no report: the fallback is the answer to failure.
	flags |= __GFP_NOWARN;
	if (!(flags & __GFP_RETRY_MAYFAIL))
		flags |= __GFP_NORETRY;
	return flags;
}

extern "C" {

void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	void *ret = __kmalloc_node(size, kvmalloc_kmalloc_gfp(size, flags), node);
	if (ret || size <= PAGE_SIZE || !kvmalloc_may_fall_back(flags))
		return ret;
	return __vmalloc_node_flags_caller(size, node, flags, __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (ZERO_OR_NULL_PTR(addr))
		return;
	memset(const_cast<void *>(addr), 0, len);
	kvfree(addr);
}

void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags)
{
	if (oldsize >= newsize)
		return const_cast<void *>(p);
	void *newp = kvmalloc_node(newsize, flags, NUMA_NO_NODE);
	if (!newp)
		return nullptr;
	memcpy(newp, p, oldsize);
	kvfree(p);
	return newp;
}

}
