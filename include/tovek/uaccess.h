/*
 * User strings, the zero test of a user structure's tail, and copies to
 * persistent memory. Every user read goes through the arch user-access
 * path (asm/uaccess.h): range test, masked pointer, repaired faults.
 */
#pragma once

#include <asm/uaccess.h>
#include <tovek/types.h>

struct page;

extern "C" {
/*
 * The string's length without its NUL; count when no NUL lies in the
 * first count bytes (dst then holds count bytes and no terminator); 0
 * for count <= 0; -EFAULT on a fault or when the address limit ends the
 * string first.
 */
[[nodiscard]] long strncpy_from_user(char *dst, const char *src, long count);
/*
 * The length with the NUL; more than count when the string is longer;
 * 0 on a fault, when the address limit ends it first, or for count <= 0.
 */
[[nodiscard]] long strnlen_user(const char *str, long count);
/* 1 when all size bytes are zero (also for size 0), 0 when one is not, -EFAULT on a fault. */
[[nodiscard]] int check_zeroed_user(const void *from, size_t size);

/* Copies, then cleans the destination from the data cache to the point of persistence. */
void memcpy_flushcache(void *dst, const void *src, size_t cnt);
void memcpy_page_flushcache(char *to, struct page *page, size_t offset, size_t len);
/*
 * The same from user memory; cleans what was copied and returns the
 * bytes not copied. No range test: callers test the range first.
 */
unsigned long __copy_user_flushcache(void *to, const void *from, unsigned long n);
}
