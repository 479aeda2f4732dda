/* Memory and string routines (C linkage: dependency libraries call them). */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>

extern "C" {
/* Processor-tuned forms. */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);

/* Copying and appending. */
char *strcpy(char *dst, const char *src);
char *stpcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t count);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t count);
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t count);
/* The number of characters copied, or -E2BIG when count is 0 or src was cut. */
ssize_t strscpy(char *dst, const char *src, size_t count);
ssize_t strscpy_pad(char *dst, const char *src, size_t count);

/* Comparing and searching. */
int strcasecmp(const char *s1, const char *s2);
int strncasecmp(const char *s1, const char *s2, size_t len);
char *strchrnul(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *cs, const char *ct);
char *strsep(char **s, const char *ct);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);

/* Filling, trimming and editing. */
void *memset16(u16 *s, u16 v, size_t count);
void *memset32(u32 *s, u32 v, size_t count);
void *memset64(u64 *s, u64 v, size_t count);
char *skip_spaces(const char *s);
char *strim(char *s);
char *strreplace(char *s, char old_char, char new_char);

/* Matching user-written words against tables. */
bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *str);
void kfree_strarray(char **array, size_t n);

/* Allocated copies (kfree them; kfree_const for the _const forms). */
char *kstrdup(const char *s, unsigned int gfp);
char *kstrndup(const char *s, size_t max, unsigned int gfp);
const char *kstrdup_const(const char *s, unsigned int gfp);
void kfree_const(const void *x);
void *kmemdup_nul(const char *s, size_t len, unsigned int gfp);
/* Error pointers (-ENOMEM, -EFAULT) on failure, never NULL. */
void *memdup_user(const void *src, size_t len);
void *memdup_user_nul(const void *src, size_t len);

/*
 * A copy of str split at white space: a NULL-ended vector of its words
 * (*argcp their count), or NULL when memory runs out. Free with argv_free.
 */
char **argv_split(unsigned int gfp, const char *str, int *argcp);
void argv_free(char **argv);

/* A new NULL-ended array: the pointers of a, then those of b; NULL when memory runs out. */
void **__memcat_p(void **a, void **b);

/* Failure hooks of the size-checking string routines. */
void fortify_panic(const char *name) __noreturn;
void __read_overflow2_field(size_t avail, size_t wanted);
void __write_overflow_field(size_t avail, size_t wanted);
}
