/*
 * Copies to persistent memory: an ordinary copy, then the written lines
 * cleaned to the point of persistence (DC CVAP, or to the point of
 * coherency on CPUs without it), so the data survives a power loss once
 * the caller's barrier completes.
 */
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <tovek/string.h>
#include <tovek/uaccess.h>

extern "C" void memcpy_flushcache(void *dst, const void *src, size_t cnt)
{
	memcpy(dst, src, cnt);
	__clean_dcache_area_pop(dst, cnt);
}

extern "C" void memcpy_page_flushcache(char *to, struct page *page, size_t offset, size_t len)
{
	memcpy_flushcache(to, static_cast<char *>(page_address(page)) + offset, len);
}

extern "C" unsigned long __copy_user_flushcache(void *to, const void *from, unsigned long n)
{
	unsigned long left = raw_copy_from_user(to, from, n);

	// Only what arrived is worth cleaning.
	__clean_dcache_area_pop(to, n - left);
	return left;
}
