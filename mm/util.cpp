/* Allocated copies of strings and of user memory. */
#include <asm/sections.h>
#include <asm/uaccess.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/slab.h>
#include <tovek/string.h>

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

}
